#pragma once
// What the view does with a navigation: only the app's own origin loads inside it.
#include <string>

namespace shell::webview {

enum class NavigationVerdict { Allow, Block, OpenExternally };

struct NavigationRequest {
  std::string uri;
  bool linkClicked = false;  // a user activated a link (or asked for a new window)
};

// `origin` is scheme://host of the app. External http(s) links that a user activated open in the
// default browser; every other foreign navigation, frames included, is blocked.
NavigationVerdict decideNavigation(const NavigationRequest& request, const std::string& origin);

// True when `uri` is a document of the app's own origin.
bool isAppOrigin(const std::string& uri, const std::string& origin);

}  // namespace shell::webview
