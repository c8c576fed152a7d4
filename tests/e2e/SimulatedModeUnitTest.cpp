// Simulated mode in the window: timers wait for the Simulator's clock, tasks run on the GLib
// loop, and the Simulator plugin answers as the headless driver does.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>

#include "App/gtk/AppRuntime.h"
#include "App/gtk/SimulatorPlugin.h"
#include "shell/Bridge.h"

namespace brevora::app::gtk {
namespace {

bool iterateUntil(const std::function<bool()>& done, double seconds = 5) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  while (!done() && std::chrono::steady_clock::now() < deadline) {
    g_main_context_iteration(nullptr, FALSE);
  }
  return done();
}

TEST(SimulatedMainLoop, TimersFireOnlyWhenTheClockIsAdvancedAndTasksRunOnGLib) {
  AppRuntime runtime(/*simulated=*/true);
  auto& loop = runtime.environment().mainLoop();
  int fired = 0;
  auto timer = loop.timerWithTimeInterval(1.8, true, [&] { ++fired; });
  loop.addTimer(timer);
  bool ran = false;
  loop.dispatchAsync([&] { ran = true; });
  EXPECT_TRUE(iterateUntil([&] { return ran; }));
  iterateUntil([] { return false; }, 0.1);
  EXPECT_EQ(fired, 0);
  runtime.environment().sim().mainLoop.advance(3.7);
  EXPECT_EQ(fired, 2);
  timer->invalidate();
  runtime.environment().sim().mainLoop.advance(10);
  EXPECT_EQ(fired, 2);
  // Tasks posted straight to the simulated run loop are pumped from GLib as well.
  bool pumped = false;
  runtime.environment().sim().mainLoop.dispatchAsync([&] { pumped = true; });
  EXPECT_TRUE(iterateUntil([&] { return pumped; }));
}

// Posts wake GLib instead of a poll: an idle application has nothing due, while a task posted
// from another thread, or from inside a task, still runs.
TEST(SimulatedMainLoop, PostsWakeTheLoopAndNothingPollsWhileIdle) {
  AppRuntime runtime(/*simulated=*/true);
  auto& simulated = runtime.environment().sim().mainLoop;
  iterateUntil([] { return !g_main_context_pending(nullptr); });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(g_main_context_pending(nullptr));

  std::atomic<int> ran{0};
  std::thread poster([&] {
    simulated.dispatchAsync([&] {
      ++ran;
      simulated.dispatchAsync([&] { ++ran; });
    });
  });
  poster.join();
  EXPECT_TRUE(iterateUntil([&] { return ran == 2; }));
  iterateUntil([] { return !g_main_context_pending(nullptr); });
  EXPECT_FALSE(g_main_context_pending(nullptr));
}

struct Collect final : shell::Outbound {
  std::vector<shell::Answer> answers;
  void send(shell::OutboundMessage m) override {
    if (auto* a = std::get_if<shell::Answer>(&m)) answers.push_back(*a);
  }
};

TEST(SimulatorPlugin, MethodsAreTheSimCommandsAnsweredLikeTheDriver) {
  AppRuntime runtime(/*simulated=*/true);
  auto config = runtime.shellConfiguration();
  Collect out;
  {
    shell::Bridge bridge(out);
    bridge.registerPlugins(config.pluginClasses);
    auto simulator = bridge.plugin("Simulator");
    ASSERT_NE(simulator, nullptr);
    std::vector<std::string> names;
    for (const auto& m : simulator->pluginMethods()) names.push_back(m.name);
    EXPECT_EQ(names, runtime.simCommands().names());

    bridge.dispatch({1, "Simulator", "time.advance", {{"seconds", 2.5}}});
    bridge.dispatch({2, "Simulator", "time.advance", {{"seconds", "soon"}}});
    bridge.dispatch({3, "Simulator", "engine.didJoinChannel", shell::Value::object()});
    bridge.callQueue().waitIdle();
    ASSERT_TRUE(iterateUntil([&] { return out.answers.size() == 3; }));
  }
  ASSERT_EQ(out.answers.size(), 3u);
  EXPECT_TRUE(out.answers[0].resolved);
  EXPECT_EQ(out.answers[0].data, shell::Value({{"result", {{"now", 2.5}}}}));
  EXPECT_FALSE(out.answers[1].resolved);
  EXPECT_EQ(out.answers[1].code, "invalid_sim");
  EXPECT_EQ(out.answers[2].data, shell::Value({{"result", {{"fired", false}}}}));
}

}  // namespace
}  // namespace brevora::app::gtk
