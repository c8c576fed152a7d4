#pragma once
// The app's own URI scheme: its web content served from the application's resources.
#include <gio/gio.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace shell::webview {

struct AppSchemeConfiguration {
  std::string scheme;
  std::string host;
  // GResource path of the folder served as the origin's root, without a trailing slash.
  std::string resourceRoot;
  std::string startPath = "/index.html";
  // Sent with every served document; the server adds frame-ancestors itself.
  std::string contentSecurityPolicy;
};

struct SchemeResponse {
  unsigned status = 404;
  std::string reason = "Not Found";
  std::string contentType = "text/plain";
  std::vector<std::pair<std::string, std::string>> headers;  // besides the content type
  std::shared_ptr<GBytes> body;                              // null: empty
};

// Answers requests for the app's origin; knows nothing of the view that asks.
class AppSchemeServer {
 public:
  explicit AppSchemeServer(AppSchemeConfiguration configuration);

  // The response for one request URI, as WebKit hands it over (already percent-decoded in the
  // path, parsed again here).
  SchemeResponse respond(const std::string& uri) const;

  const AppSchemeConfiguration& configuration() const { return configuration_; }

 private:
  AppSchemeConfiguration configuration_;
};

// Serves `server`'s scheme on WebKit's default web context. WebKit takes a scheme once per
// context and process; a later call for the same scheme replaces the server that answers.
// Main thread.
void registerAppScheme(std::shared_ptr<const AppSchemeServer> server);

}  // namespace shell::webview
