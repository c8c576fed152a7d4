// A page whose web process ended (a crash, the system's memory limit): its calls are answered,
// the page comes back by itself once, with a short notice of what happened, and a page that keeps
// crashing is not reloaded in a loop: the person decides.
#include <gtest/gtest.h>

#include <string>

#include "WebViewHarness.h"

namespace brevora::e2e {
namespace {

constexpr const char* kReloaded = "The page stopped unexpectedly and was reloaded.";
constexpr const char* kNotReloaded = "The page stopped unexpectedly again.";

// The page of `harness` after a load: the bridge answers and a listener is there to be dropped.
void useThePage(WebViewHarness& harness) {
  ASSERT_TRUE(harness.waitForLoad(30));
  Value v = harness.js(R"JS(
    await Shell.plugins.Probe.addListener("ping", () => {});
    return (await Shell.plugins.Probe.touch()).count > 0;)JS");
  ASSERT_EQ(v, true) << v.dump();
  ASSERT_TRUE(ProbePlugin::last->hasListeners("ping"));
}

TEST(RecoveryE2E, AnEndedWebProcessAnswersItsCallsAndReloadsOnceUntilThePersonActs) {
  WebViewHarness harness({"/__e2e/bridge-test.html", ""});
  useThePage(harness);
  auto& controller = harness.controller();
  EXPECT_EQ(controller.notice(), "");

  // A call the plugin holds when the process ends.
  harness.js("window.held = Shell.plugins.Probe.hold(); return true;");
  ASSERT_TRUE(iterateUntil([] { return ProbePlugin::held() == 1; }));
  ASSERT_EQ(controller.pendingCalls(), 1u);
  const int loads = harness.loadsStarted();
  ASSERT_GT(killWebProcesses(), 0);
  ASSERT_TRUE(iterateUntil([&] { return controller.notice() == kReloaded; }, 30))
      << controller.notice();
  EXPECT_EQ(controller.pendingCalls(), 0u);
  EXPECT_FALSE(gtk_widget_get_visible(controller.noticeReloadButton()));
  // The listeners of the document that went are gone, and the new one works.
  EXPECT_TRUE(iterateUntil([] { return !ProbePlugin::last->hasListeners("ping"); }));
  ASSERT_TRUE(iterateUntil([&] { return harness.loadsStarted() > loads; }, 30));
  useThePage(harness);
  ProbePlugin::answerHeld();  // late: goes nowhere
  EXPECT_EQ(controller.pendingCalls(), 0u);

  // Again, with no input of the person's since: not reloaded, the notice offers it.
  const int loadsBefore = harness.loadsStarted();
  ASSERT_GT(killWebProcesses(), 0);
  ASSERT_TRUE(iterateUntil([&] { return controller.notice() == kNotReloaded; }, 30))
      << controller.notice();
  EXPECT_TRUE(gtk_widget_get_visible(controller.noticeReloadButton()));
  iterateUntil([] { return false; }, 0.5);  // a reload would have started by now
  EXPECT_EQ(harness.loadsStarted(), loadsBefore);

  // The person reloads it from the notice.
  ASSERT_TRUE(clickWidget(controller.noticeReloadButton()));
  ASSERT_TRUE(iterateUntil([&] { return harness.loadsStarted() > loadsBefore; }, 30));
  useThePage(harness);
  EXPECT_EQ(controller.notice(), "");

  // Used by the person since: a crash reloads by itself again.
  harness.js(R"JS(
    window.pressed = new Promise((resolve) =>
        addEventListener("pointerdown", () => resolve(true), { once: true }));
    return true;)JS");
  ASSERT_TRUE(harness.click("body"));
  ASSERT_EQ(harness.js("return await window.pressed;"), true);  // the window had it first
  const int loadsAfterUse = harness.loadsStarted();
  ASSERT_GT(killWebProcesses(), 0);
  ASSERT_TRUE(iterateUntil([&] { return controller.notice() == kReloaded; }, 30))
      << controller.notice();
  ASSERT_TRUE(iterateUntil([&] { return harness.loadsStarted() > loadsAfterUse; }, 30));
  useThePage(harness);
}

}  // namespace
}  // namespace brevora::e2e
