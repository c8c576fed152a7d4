// Which navigations stay in the view, which open in the browser, which are blocked.
#include <gtest/gtest.h>

#include "shell/webview/NavigationPolicy.h"

namespace shell::webview {
namespace {

// Feeds a table of URIs, each with or without a user gesture, straight to decideNavigation against
// one fixed app origin and compares the verdicts, so no web view is needed.
TEST(NavigationPolicy, OnlyTheAppsOwnOriginLoadsInside) {
  // Has no trailing slash, so it is also a plain prefix of the app.evil and app:8080 rows; those
  // expect Block, which a bare prefix comparison would get wrong.
  const std::string origin = "brevora-app://app";
  using V = NavigationVerdict;
  struct Case {
    const char* uri;
    bool userGesture;
    V verdict;
  } cases[] = {
      {"brevora-app://app/index.html", false, V::Allow},
      {"brevora-app://APP/x.html#y", true, V::Allow},
      {"brevora-app://app.evil/index.html", false, V::Block},
      {"brevora-app://app:8080/index.html", false, V::Block},
      {"brevora-app://user@app/index.html", false, V::Block},
      {"brevora-app://other/index.html", true, V::Block},
      {"https://example.org/docs", true, V::OpenExternally},
      {"HTTP://example.org/", true, V::OpenExternally},
      {"https://example.org/docs", false, V::Block},  // scripted, framed or redirected
      {"https://user:pw@example.org/", true, V::Block},
      {"https://user@example.org/", true, V::Block},
      {"http://127.0.0.1:8000/frame.html", false, V::Block},
      {"file:///etc/passwd", true, V::Block},
      {"javascript:alert(1)", true, V::Block},
      {"data:text/html,hi", false, V::Block},
      {"about:blank", false, V::Block},
      {"brevora://call/1", true, V::Block},
      {"", false, V::Block},
  };
  for (const auto& c : cases) {
    // Adds the URI to a failure's message, as every row shares one expectation.
    SCOPED_TRACE(c.uri);
    EXPECT_EQ(decideNavigation({c.uri, c.userGesture}, origin), c.verdict);
  }
}

}  // namespace
}  // namespace shell::webview
