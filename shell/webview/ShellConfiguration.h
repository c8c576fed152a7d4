#pragma once
// The shell's own configuration: where its web content lives and which plugins it creates. The
// application fills it in once, before the first bridge view controller is made.
#include <functional>
#include <string>
#include <vector>

#include "shell/Bridge.h"
#include "shell/webview/AppScheme.h"

namespace shell::webview {

struct ShellConfiguration {
  // The app's own origin is scheme://host; only it reaches plugins and receives events.
  std::string scheme = "app";
  std::string host = "localhost";
  // GResource path of the folder served as the origin's root, without a trailing slash.
  std::string resourceRoot;
  std::string startPath = "/index.html";
  // Sent with every served document, next to any policy the page sets itself. Besides its own
  // origin, a page may fetch from this machine only: the development token server runs there.
  std::string contentSecurityPolicy =
      "default-src 'self'; script-src 'self'; style-src 'self'; img-src 'self' data:; "
      "connect-src 'self' http://127.0.0.1:* http://localhost:*; frame-src 'self'; "
      "object-src 'none'; base-uri 'none'; form-action 'none'";
  std::vector<PluginClass> pluginClasses;
  // Opens an external http(s) link outside the view; empty uses the user's default browser.
  std::function<void(const std::string& uri)> openExternally;
  // The folders of the web view's own data (localStorage, IndexedDB, ...) and of its cache, so
  // that views of different folders share nothing; both empty for WebKit's default places.
  std::string webDataDirectory;
  std::string webCacheDirectory;

  std::string origin() const { return scheme + "://" + host; }
  std::string startUrl() const { return origin() + startPath; }
  AppSchemeConfiguration appScheme() const {
    return {scheme, host, resourceRoot, startPath, contentSecurityPolicy};
  }

  static ShellConfiguration& shared();
};

}  // namespace shell::webview
