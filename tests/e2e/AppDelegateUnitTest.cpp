// The application's own decisions, without a display: scene configuration, orientations, launch,
// and which opened URIs reach the scene-delegate proxy.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "App/gtk/AppDelegate.h"
#include "App/gtk/ShellApp.h"
#include "shell/webview/DelegateProxies.h"

namespace brevora::app::gtk {
namespace {

using shell::webview::ApplicationDelegateProxy;
using shell::webview::SceneDelegateProxy;

// The role list ends with an unknown name and an empty string, so the delegate has to echo any
// role it is given and may not fall back to a default one.
TEST(AppDelegate, EverySessionRoleGetsAFreshNamelessConfigurationWithItsOwnRole) {
  AppDelegate delegate;
  for (const char* role :
       {kSceneRoleWindowApplication, "windowExternalDisplay", "carTemplate", ""}) {
    SCOPED_TRACE(role);
    // With null for the first and third arguments, the answer can rest only on the role inside the
    // braces.
    auto first = delegate.configurationForConnectingSceneSession(nullptr, {role}, nullptr);
    auto second = delegate.configurationForConnectingSceneSession(nullptr, {role}, nullptr);
    EXPECT_FALSE(first.name.has_value());
    EXPECT_EQ(first.role, role);
    EXPECT_EQ(first.delegateClass, "SceneDelegate");
    EXPECT_EQ(second.role, first.role);
  }
}

TEST(AppDelegate, LaunchReturnsTrueWhateverTheOptions) {
  AppDelegate delegate;
  // The address of a plain int stands in for launch options: non-null, but no LaunchOptions object
  // lies behind it. The delegate may therefore not read through the pointer; doing so would be
  // undefined behaviour.
  int notOptions = 7;
  EXPECT_TRUE(delegate.applicationDidFinishLaunchingWithOptions(nullptr, nullptr));
  EXPECT_TRUE(delegate.applicationDidFinishLaunchingWithOptions(
      nullptr, reinterpret_cast<const LaunchOptions*>(&notOptions)));
}

TEST(AppDelegate, OrientationsAreExactlyWhatTheShellAnswers) {
  AppDelegate delegate;
  auto& proxy = ApplicationDelegateProxy::shared();
  // Zero must come back as zero and not be taken for "unset". The proxy is shared and not restored
  // afterwards, so the last entry, the mask for all orientations, is what stays set when the test
  // ends.
  for (unsigned mask : {unsigned{shell::webview::kOrientationPortrait},
                        unsigned{shell::webview::kOrientationLandscape}, 0u,
                        unsigned{shell::webview::kOrientationAll}}) {
    proxy.setSupportedInterfaceOrientations(mask);
    EXPECT_EQ(delegate.supportedInterfaceOrientationsForWindow(nullptr, nullptr), mask);
  }
}

// Records what the shared proxy delivers during this object's lifetime. The observer captures
// `this`, so an instance must stay where it was built: a copy would not be the one recorded into,
// and would remove the same token again.
struct Routed {
  std::vector<std::string> urls;
  int withScene = 0;
  std::uint64_t token;
  Routed() {
    // Must come before addObserver: the first observer is handed whatever was opened earlier, so
    // leftovers of another test would land in `urls`.
    SceneDelegateProxy::shared().reset();
    token = SceneDelegateProxy::shared().addObserver(
        [this](const std::string& url, const shell::webview::Scene* scene) {
          urls.push_back(url);
          if (scene != nullptr) ++withScene;
        });
  }
  // Unregisters before the members are destroyed; a later delivery would otherwise write into a
  // dead vector.
  ~Routed() { SceneDelegateProxy::shared().removeObserver(token); }
};

// Forwarded as parsed and normalised: escaped where a URI must be, scheme and host in lower case.
TEST(ShellAppRouting, BrevoraUrlsAndHttpsActivitiesReachTheProxyOnceNormalisedWithNoScene) {
  // The fourth row shows the rules together: host "Call" is lowered, %41 becomes "A" because a
  // letter needs no escape, %2F stays because a bare slash would split the path, the two bytes of
  // "ä" become %C3%A4 and the space in the fragment %20. The sixth drops 443, the default port of
  // https, and gains the path "/".
  struct Case {
    const char* uri;
    const char* forwarded;  // null: not forwarded
  } cases[] = {
      {"brevora://call/42", "brevora://call/42"},
      {"BREVORA:invite?x=1", "brevora:invite?x=1"},
      {"brevora://call/a b", "brevora://call/a%20b"},
      {"brevora://Call/%41%2F?who=\xc3\xa4#x y", "brevora://call/A%2F?who=%C3%A4#x%20y"},
      {"https://brevora.org/join/7", "https://brevora.org/join/7"},
      {"HTTPS://Brevora.ORG:443", "https://brevora.org/"},
      {"http://brevora.org/join/7", nullptr},
      {"file:///etc/passwd", nullptr},
      {"mailto:someone@example.org", nullptr},
      {"brevora-app://app/index.html", nullptr},
      {"not a uri", nullptr},
      {"", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.uri);
    // A new recorder for each row, so comparing the whole vector catches a lost URI as well as one
    // delivered twice.
    Routed routed;
    ShellApp::routeOpenedUri(c.uri);
    EXPECT_EQ(routed.urls,
              c.forwarded ? std::vector<std::string>{c.forwarded} : std::vector<std::string>{});
    EXPECT_EQ(routed.withScene, 0);
  }
}

TEST(ShellAppRouting, OnlyWebBrowsingActivitiesAreContinued) {
  Routed routed;
  // Both activities carry an https address that routing would accept, so the type alone decides
  // that "a" is dropped and "b" arrives.
  ShellApp::onContinueUserActivity({"handoff-document", "https://brevora.org/a"});
  ShellApp::onContinueUserActivity(
      {shell::webview::kActivityTypeBrowsingWeb, "https://brevora.org/b"});
  EXPECT_EQ(routed.urls, std::vector<std::string>{"https://brevora.org/b"});
}

// A URL opened before the shell's view exists is not lost: the first observer gets what came
// before it, in order, and nothing twice.
TEST(SceneDelegateProxy, UrlsOpenedBeforeAnyObserverGoToTheFirstInOrder) {
  auto& proxy = SceneDelegateProxy::shared();
  proxy.reset();
  // Nobody observes yet, so this URL and the activity below wait in one common queue, in the order
  // they came.
  proxy.openURL("brevora://first", nullptr);
  proxy.continueUserActivity({shell::webview::kActivityTypeBrowsingWeb, "https://brevora.org/2"},
                             nullptr);
  std::vector<std::string> first, second;
  auto a = proxy.addObserver([&](const std::string& url, const auto*) { first.push_back(url); });
  // Registered after the backlog went to the first observer, so this one hears only what is opened
  // from here on.
  auto b = proxy.addObserver([&](const std::string& url, const auto*) { second.push_back(url); });
  proxy.openURL("brevora://third", nullptr);
  EXPECT_EQ(first, (std::vector<std::string>{"brevora://first", "https://brevora.org/2",
                                             "brevora://third"}));
  EXPECT_EQ(second, std::vector<std::string>{"brevora://third"});
  // The lambdas refer to the local vectors, so both observers have to go before the test returns.
  proxy.removeObserver(a);
  proxy.removeObserver(b);
  proxy.reset();
}

TEST(AppResources, SplashIsAnImageResourceAndTheApplicationIcon) {
  for (const char* path : {"/org/brevora/Brevora/Splash",
                           "/org/brevora/Brevora/icons/48x48/apps/org.brevora.Brevora.png",
                           "/org/brevora/Brevora/web/index.html"}) {
    SCOPED_TRACE(path);
    // The lookup returns a reference the caller owns; g_autoptr drops it at the end of each round.
    g_autoptr(GBytes) bytes = g_resources_lookup_data(path, G_RESOURCE_LOOKUP_FLAGS_NONE, nullptr);
    // Stops the test before a null pointer reaches g_bytes_get_size; the paths after a missing one
    // are then not checked.
    ASSERT_NE(bytes, nullptr);
    EXPECT_GT(g_bytes_get_size(bytes), 100u);
  }
}

}  // namespace
}  // namespace brevora::app::gtk
