/*
 * Sorts a navigation into allowed, opened externally or blocked. The app's own origin is tested
 * first and needs no user gesture. Other targets leave the view only as http or https links with a
 * host, no credentials and a gesture behind them; the rest is blocked, including a URI that does
 * not parse.
 */
#include "shell/webview/NavigationPolicy.h"

#include <glib.h>

#include <algorithm>
#include <cctype>

namespace shell::webview {

namespace {
std::string lower(std::string s) {
  // tolower is undefined for negative values, hence the unsigned char parameter.
  std::transform(s.begin(), s.end(), s.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

struct Parsed {
  bool ok = false;
  std::string scheme;
  std::string host;
  int port = -1;
  bool hasUserInfo = false;
};

Parsed parse(const std::string& uri) {
  Parsed out;
  g_autoptr(GUri) parsed = g_uri_parse(uri.c_str(), G_URI_FLAGS_NONE, nullptr);
  if (parsed == nullptr) return out;
  out.ok = true;
  out.scheme = lower(g_uri_get_scheme(parsed) != nullptr ? g_uri_get_scheme(parsed) : "");
  out.host = lower(g_uri_get_host(parsed) != nullptr ? g_uri_get_host(parsed) : "");
  // The port is -1 when the URI names none, and no scheme default is filled in: https without a
  // port and https with 443 compare as different origins.
  out.port = g_uri_get_port(parsed);
  out.hasUserInfo = g_uri_get_userinfo(parsed) != nullptr;
  return out;
}
}  // namespace

bool isAppOrigin(const std::string& uri, const std::string& origin) {
  Parsed target = parse(uri);
  Parsed app = parse(origin + "/");
  if (!target.ok || !app.ok) return false;
  // Exact scheme, host and port: "app://localhost.evil" or a port of its own is another origin.
  return target.scheme == app.scheme && target.host == app.host && target.port == app.port &&
         !target.hasUserInfo;
}

NavigationVerdict decideNavigation(const NavigationRequest& request, const std::string& origin) {
  if (isAppOrigin(request.uri, origin)) return NavigationVerdict::Allow;
  Parsed target = parse(request.uri);
  // Credentials in a link would reach the browser, its history and the site's logs.
  if (request.userGesture && target.ok && !target.host.empty() && !target.hasUserInfo &&
      (target.scheme == "http" || target.scheme == "https")) {
    return NavigationVerdict::OpenExternally;
  }
  return NavigationVerdict::Block;
}

}  // namespace shell::webview
