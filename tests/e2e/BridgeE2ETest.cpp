// Calls through the real web view: the page's Shell object, answers, rejections and events.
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

}  // namespace
}  // namespace brevora::e2e
