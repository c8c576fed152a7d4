// Calls through the real web view: the page's Shell object, every BrevoraRtc method, answers,
// rejections and events, in simulated mode.
#include <gtest/gtest.h>

#include "WebViewHarness.h"

namespace brevora::e2e {
namespace {

TEST(BridgeE2E, AppPageReachesPlugins) {
  WebViewHarness harness;
  ASSERT_TRUE(harness.waitForLoad());
  Value v = harness.js(R"JS(
    return { origin: location.origin, shell: typeof window.Shell,
             volume: await Shell.plugins.BrevoraRtc.setVolume({ volume: 40 }) };
  )JS");
  EXPECT_EQ(v["origin"], "brevora-app://app") << v.dump();
  EXPECT_EQ(v["shell"], "object") << v.dump();
  EXPECT_EQ(v["volume"], Value::object()) << v.dump();
}

TEST(BridgeE2E, EveryMethodIsAnsweredAsItsContractSays) {
  WebViewHarness harness({"/__e2e/bridge-test.html", ""});
  ASSERT_TRUE(harness.waitForLoad());
  ASSERT_TRUE(iterateUntil(
      [&] { return harness.js("return typeof window.runBridgeChecks;") == "function"; }));
  Value results = harness.js("return await window.runBridgeChecks();", 60);
  if (!results.is_array()) ADD_FAILURE() << harness.js("return window.bridgeResults;").dump();
  ASSERT_TRUE(results.is_array()) << results.dump();
  EXPECT_GT(results.size(), 30u);
  for (const auto& r : results) {
    EXPECT_TRUE(r["ok"].get<bool>()) << r["name"] << ": " << r["detail"];
  }
}

TEST(BridgeE2E, ANewDocumentStartsWithoutTheOldOnesListeners) {
  WebViewHarness harness({"/__e2e/bridge-test.html", ""});
  ASSERT_TRUE(harness.waitForLoad());
  harness.js("await Shell.plugins.Probe.addListener('ping', () => {}); return true;");
  ASSERT_TRUE(ProbePlugin::last->hasListeners("ping"));
  webkit_web_view_reload(harness.view());
  ASSERT_TRUE(harness.waitForLoad());
  EXPECT_TRUE(iterateUntil([] { return !ProbePlugin::last->hasListeners("ping"); }));
}

}  // namespace
}  // namespace brevora::e2e
