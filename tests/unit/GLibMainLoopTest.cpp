// The window's main loop on a private GLib context: task order, tasks never run inline, timers
// that repeat, stop from inside their block or from another thread, and outlive their handle.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <thread>
#include <vector>

#include "platform/linux/GLibMainLoop.h"

namespace platform::linux_glib {
namespace {

// Drives a GLibMainLoop by hand on a private GMainContext that the fixture creates and hands to
// it. Posted tasks and timers wait until a test iterates that context through iterateUntil or
// spin, so each test first queues its work, then iterates, then checks the counters and lists its
// blocks changed. The tests count on blocks running on the iterating thread, which is why plain
// ints and vectors serve without a lock.
class GLibMainLoopTest : public ::testing::Test {
 protected:
  GLibMainLoopTest() : context_(g_main_context_new()), loop_(context_) {}
  ~GLibMainLoopTest() override { g_main_context_unref(context_); }

  // Iterates without blocking, so the deadline is checked even when no source is ready. done() is
  // asked once more at the end, so a condition met by the last iteration still counts.
  bool iterateUntil(const std::function<bool()>& done, double seconds = 5) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (!done() && std::chrono::steady_clock::now() < deadline) {
      g_main_context_iteration(context_, FALSE);
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    return done();
  }
  // The condition never holds, so this iterates for the full time and gives unwanted firings a
  // chance to show.
  void spin(double seconds) {
    iterateUntil([] { return false; }, seconds);
  }

  // Declared before loop_, since members are initialised in this order and loop_ is built from it.
  GMainContext* context_;
  GLibMainLoop loop_;
};

TEST_F(GLibMainLoopTest, TasksRunLaterInTheOrderPostedFromAnyThread) {
  std::vector<int> order;
  loop_.dispatchAsync([&] { order.push_back(1); });
  loop_.dispatchAsync([&] {
    order.push_back(2);
    loop_.dispatchAsync([&] { order.push_back(4); });  // never inline, even on the loop
    order.push_back(3);
  });
  // join() returns with 5 already queued and nothing run yet. Task 4 is posted only once the
  // second task runs, so it lands behind 5: 1, 2, 3, 5, 4.
  std::thread([&] { loop_.dispatchAsync([&] { order.push_back(5); }); }).join();
  ASSERT_TRUE(iterateUntil([&] { return order.size() == 5; }));
  EXPECT_EQ(order, (std::vector<int>{1, 2, 3, 5, 4}));
}

TEST_F(GLibMainLoopTest, OneShotAndRepeatingTimers) {
  int once = 0;
  int repeats = 0;
  auto oneShot = loop_.timerWithTimeInterval(0.01, false, [&] { ++once; });
  auto repeating = loop_.timerWithTimeInterval(0.01, true, [&] { ++repeats; });
  spin(0.05);
  EXPECT_EQ(once + repeats, 0);  // unscheduled timers never fire
  loop_.addTimer(oneShot);
  loop_.addTimer(repeating);
  loop_.addTimer(repeating);  // scheduling twice does not double it
  ASSERT_TRUE(iterateUntil([&] { return repeats >= 3; }));
  spin(0.05);
  EXPECT_EQ(once, 1);
  repeating->invalidate();
  const int stoppedAt = repeats;
  spin(0.05);
  EXPECT_EQ(repeats, stoppedAt);
}

TEST_F(GLibMainLoopTest, TimerInvalidatedInsideItsBlockOrFromAnotherThreadStops) {
  int inside = 0;
  std::shared_ptr<Timer> self;
  self = loop_.timerWithTimeInterval(0.005, true, [&] {
    ++inside;
    self->invalidate();
  });
  loop_.addTimer(self);
  int outside = 0;
  auto other = loop_.timerWithTimeInterval(0.005, true, [&] { ++outside; });
  loop_.addTimer(other);
  ASSERT_TRUE(iterateUntil([&] { return inside == 1 && outside >= 1; }));
  // The context is not iterated during the join, so `outside` cannot move between the invalidation
  // and the reading below.
  std::thread([&] { other->invalidate(); }).join();
  const int stoppedAt = outside;
  spin(0.05);
  EXPECT_EQ(inside, 1);
  EXPECT_EQ(outside, stoppedAt);
  self.reset();
}

TEST_F(GLibMainLoopTest, AScheduledTimerFiresAfterItsHandleIsDropped) {
  int fired = 0;
  {
    // The handle goes before the context is first iterated, so the count reaches 1 only if
    // scheduling keeps the timer alive.
    auto timer = loop_.timerWithTimeInterval(0.005, false, [&] { ++fired; });
    loop_.addTimer(timer);
  }
  EXPECT_TRUE(iterateUntil([&] { return fired == 1; }));
}

}  // namespace
}  // namespace platform::linux_glib
