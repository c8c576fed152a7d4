// The app's scheme server on its own, without a view: what each request URI is answered.
#include <gio/gio.h>
#include <gtest/gtest.h>

#include <string>

#include "App/gtk/AppRuntime.h"
#include "shell/webview/AppScheme.h"
#include "shell/webview/NavigationPolicy.h"

namespace {

using shell::webview::AppSchemeConfiguration;
using shell::webview::AppSchemeServer;

// Builds a new server on each call, so no request can depend on an earlier one. Scheme, host and
// root are the application's own constants, while the policy is a short one that lets the header
// test see what the server adds.
AppSchemeServer appServer() {
  AppSchemeConfiguration config;
  config.scheme = brevora::app::gtk::kWebScheme;
  config.host = brevora::app::gtk::kWebHost;
  config.resourceRoot = brevora::app::gtk::kWebResourceRoot;
  config.contentSecurityPolicy = "default-src 'self'";
  return AppSchemeServer(config);
}

struct Request {
  // Becomes the suffix of the generated test's name, so it must be unique in the table and made of
  // letters and digits.
  const char* name;
  const char* uri;
  unsigned status;
  const char* contentType;  // checked for 200 only
};

class AppSchemeRequests : public testing::TestWithParam<Request> {};

// Each row is one request. "x%2f..%2f..%2fSplash.svg" decodes to "x/../../Splash.svg", which would
// climb out of the web root to an existing file, and must get 404. An encoded NUL or text that is
// no URI gets 400 instead.
TEST_P(AppSchemeRequests, AreAnsweredFromTheWebRootOnly) {
  const Request& r = GetParam();
  // The server is a temporary that is gone after this statement, so the response has to keep its
  // body alive by itself.
  auto response = appServer().respond(r.uri);
  EXPECT_EQ(response.status, r.status) << r.uri;
  if (r.status != 200) {
    // A refusal carries no body at all, not an empty one.
    EXPECT_EQ(response.body, nullptr);
    return;
  }
  ASSERT_NE(response.body, nullptr);
  EXPECT_GT(g_bytes_get_size(response.body.get()), 0u);
  EXPECT_EQ(response.contentType, r.contentType);
}

// The escapes name a file that exists one folder above the web root.
INSTANTIATE_TEST_SUITE_P(
    Uris, AppSchemeRequests,
    testing::Values(
        Request{"Root", "brevora-app://app/", 200, "text/html"},
        Request{"NoPath", "brevora-app://app", 200, "text/html"},
        Request{"Stylesheet", "brevora-app://app/styles.css", 200, "text/css"},
        Request{"Script", "brevora-app://app/app.js", 200, "text/javascript"},
        Request{"Declarations", "brevora-app://app/brevora-rtc.d.ts", 200, "text/plain"},
        Request{"Missing", "brevora-app://app/nope.html", 404, ""},
        Request{"FolderWithoutIndex", "brevora-app://app/nope/", 404, ""},
        Request{"UpperCaseHost", "brevora-app://APP/index.html", 200, "text/html"},
        Request{"ForeignHost", "brevora-app://evil/index.html", 404, ""},
        Request{"WithUserInfo", "brevora-app://user@app/index.html", 404, ""},
        Request{"OtherScheme", "https://app/index.html", 404, ""},
        Request{"WithPort", "brevora-app://app:8080/index.html", 404, ""},
        Request{"EncodedDotDot", "brevora-app://app/%2e%2e/Splash.svg", 404, ""},
        Request{"EncodedSlashDotDot", "brevora-app://app/x%2f..%2f..%2fSplash.svg", 404, ""},
        Request{"Backslash", "brevora-app://app/..%5cSplash.svg", 404, ""},
        Request{"EmptySegment", "brevora-app://app//index.html", 404, ""},
        Request{"Nul", "brevora-app://app/index.html%00.png", 400, ""},
        Request{"NotAUri", "not a uri", 400, ""}),
    [](const testing::TestParamInfo<Request>& info) { return std::string(info.param.name); });

// One rule for the origin: what the navigation policy lets into the view is what is served, and
// what it turns away is not, whatever the case of scheme and host.
TEST(AppScheme, ServesExactlyTheOriginsTheNavigationPolicyAllows) {
  const std::string origin =
      std::string(brevora::app::gtk::kWebScheme) + "://" + brevora::app::gtk::kWebHost;
  // Apart from the origin, every entry asks for the same existing page, so a 404 can only come
  // from scheme, host, port or user info. "app.evil" and "ap" would slip past a comparison by
  // prefix in one direction or the other.
  for (const char* uri : {"brevora-app://app/index.html", "brevora-app://APP/index.html",
                          "BREVORA-APP://App/index.html", "brevora-app://app:8080/index.html",
                          "brevora-app://user@app/index.html", "brevora-app://app.evil/index.html",
                          "brevora-app://ap/index.html", "brevora-app:///index.html"}) {
    SCOPED_TRACE(uri);
    // The expected status is taken from the policy's verdict, so changing the rule on one side
    // only fails here. The table above pins the actual answers for host case, port and user info.
    const bool allowed = shell::webview::decideNavigation({uri, false}, origin) ==
                         shell::webview::NavigationVerdict::Allow;
    EXPECT_EQ(appServer().respond(uri).status, allowed ? 200u : 404u);
  }
}

TEST(AppScheme, EscapeTargetExistsSoTheRefusalsMeanSomething) {
  // The traversal rows aim at this file. If it were moved or renamed they would still get 404, but
  // merely because nothing is there.
  g_autoptr(GBytes) bytes = g_resources_lookup_data("/org/brevora/Brevora/Splash.svg",
                                                    G_RESOURCE_LOOKUP_FLAGS_NONE, nullptr);
  EXPECT_NE(bytes, nullptr);
}

TEST(AppScheme, DocumentsCarryThePolicyAndNoSniffing) {
  auto response = appServer().respond("brevora-app://app/index.html");
  ASSERT_EQ(response.status, 200u);
  // Both stay empty when a header is absent, which then fails the comparisons below.
  std::string csp, sniff;
  for (const auto& [name, value] : response.headers) {
    if (name == "Content-Security-Policy") csp = value;
    if (name == "X-Content-Type-Options") sniff = value;
  }
  // The configured policy comes first and the server appends frame-ancestors. That directive does
  // not fall back to default-src, so it has to be spelled out.
  EXPECT_EQ(csp, "default-src 'self'; frame-ancestors 'self'");
  // Holds the browser to the declared content type, which makes the types in the request table
  // matter.
  EXPECT_EQ(sniff, "nosniff");
}

}  // namespace
