#pragma once
// What the view does with a navigation: only the app's own origin loads inside it.
#include <string>

namespace shell::webview {

enum class NavigationVerdict { Allow, Block, OpenExternally };

struct NavigationRequest {
  std::string uri;
  // The person's own gesture started it (a link they activated or a window they asked for), and
  // that gesture has not opened anything outside yet.
  bool userGesture = false;
};

// `origin` is scheme://host of the app. External http(s) links that the person activated open in
// the default browser, unless they carry credentials; every other foreign navigation, frames
// included, is blocked.
NavigationVerdict decideNavigation(const NavigationRequest& request, const std::string& origin);

// True when `uri` is a document of the app's own origin. Scheme and host compare without regard
// to case, as the web engine's origins do; the scheme server answers by the same rule.
bool isAppOrigin(const std::string& uri, const std::string& origin);

}  // namespace shell::webview
