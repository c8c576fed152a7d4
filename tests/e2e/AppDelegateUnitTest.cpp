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

TEST(AppDelegate, EverySessionRoleGetsAFreshNamelessConfigurationWithItsOwnRole) {
  AppDelegate delegate;
  for (const char* role :
       {kSceneRoleWindowApplication, "windowExternalDisplay", "carTemplate", ""}) {
    SCOPED_TRACE(role);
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
  int notOptions = 7;
  EXPECT_TRUE(delegate.applicationDidFinishLaunchingWithOptions(nullptr, nullptr));
  EXPECT_TRUE(delegate.applicationDidFinishLaunchingWithOptions(
      nullptr, reinterpret_cast<const LaunchOptions*>(&notOptions)));
}

TEST(AppDelegate, OrientationsAreExactlyWhatTheShellAnswers) {
  AppDelegate delegate;
  auto& proxy = ApplicationDelegateProxy::shared();
  for (unsigned mask : {unsigned{shell::webview::kOrientationPortrait},
                        unsigned{shell::webview::kOrientationLandscape}, 0u,
                        unsigned{shell::webview::kOrientationAll}}) {
    proxy.setSupportedInterfaceOrientations(mask);
    EXPECT_EQ(delegate.supportedInterfaceOrientationsForWindow(nullptr, nullptr), mask);
  }
}

struct Routed {
  std::vector<std::string> urls;
  int withScene = 0;
  std::uint64_t token;
  Routed() {
    SceneDelegateProxy::shared().reset();
    token = SceneDelegateProxy::shared().addObserver(
        [this](const std::string& url, const shell::webview::Scene* scene) {
          urls.push_back(url);
          if (scene != nullptr) ++withScene;
        });
  }
  ~Routed() { SceneDelegateProxy::shared().removeObserver(token); }
};

TEST(ShellAppRouting, BrevoraUrlsAndHttpsActivitiesReachTheProxyOnceWithNoScene) {
  struct Case {
    const char* uri;
    bool forwarded;
  } cases[] = {
      {"brevora://call/42", true},
      {"BREVORA:invite?x=1", true},
      {"https://brevora.org/join/7", true},
      {"http://brevora.org/join/7", false},
      {"file:///etc/passwd", false},
      {"mailto:someone@example.org", false},
      {"brevora-app://app/index.html", false},
      {"not a uri", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.uri);
    Routed routed;
    ShellApp::routeOpenedUri(c.uri);
    EXPECT_EQ(routed.urls,
              c.forwarded ? std::vector<std::string>{c.uri} : std::vector<std::string>{});
    EXPECT_EQ(routed.withScene, 0);
  }
}

TEST(ShellAppRouting, OnlyWebBrowsingActivitiesAreContinued) {
  Routed routed;
  ShellApp::onContinueUserActivity({"handoff-document", "https://brevora.org/a"});
  ShellApp::onContinueUserActivity(
      {shell::webview::kActivityTypeBrowsingWeb, "https://brevora.org/b"});
  EXPECT_EQ(routed.urls, std::vector<std::string>{"https://brevora.org/b"});
}

TEST(SceneDelegateProxy, TheLaunchUrlIsTheFirstOneBeforeTheContentLoaded) {
  auto& proxy = SceneDelegateProxy::shared();
  proxy.reset();
  EXPECT_FALSE(proxy.launchUrl());
  proxy.openURL("brevora://first", nullptr);
  proxy.openURL("brevora://second", nullptr);
  EXPECT_EQ(proxy.launchUrl(), "brevora://first");
  proxy.reset();
  proxy.contentLoaded();
  proxy.openURL("brevora://late", nullptr);
  EXPECT_FALSE(proxy.launchUrl());
}

TEST(AppResources, SplashIsAnImageResourceAndTheApplicationIcon) {
  for (const char* path : {"/org/brevora/Brevora/Splash",
                           "/org/brevora/Brevora/icons/48x48/apps/org.brevora.Brevora.png",
                           "/org/brevora/Brevora/web/index.html"}) {
    SCOPED_TRACE(path);
    g_autoptr(GBytes) bytes = g_resources_lookup_data(path, G_RESOURCE_LOOKUP_FLAGS_NONE, nullptr);
    ASSERT_NE(bytes, nullptr);
    EXPECT_GT(g_bytes_get_size(bytes), 100u);
  }
}

}  // namespace
}  // namespace brevora::app::gtk
