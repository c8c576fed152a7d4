// The named GLib worker every real service runs its own context on: order, waiting, and the
// three ways it stops (from outside, from a task, with work still letting go).
#include "base/glib/Worker.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace {

using base::glib::Worker;

std::string threadName() {
  char name[16] = {};
  pthread_getname_np(pthread_self(), name, sizeof name);
  return name;
}

TEST(Worker, TasksRunInOrderOnTheNamedThreadWithItsContextAsDefault) {
  Worker worker("brevora-test-worker");  // longer than a thread name may be
  std::vector<int> order;
  std::string name;
  bool ownContext = false;
  for (int i = 0; i < 100; ++i) {
    ASSERT_TRUE(worker.post([&order, i] { order.push_back(i); }));
  }
  ASSERT_TRUE(worker.runAndWait([&] {
    name = threadName();
    ownContext = g_main_context_get_thread_default() == worker.context() && worker.onThread();
  }));
  ASSERT_EQ(order.size(), 100u);
  for (int i = 0; i < 100; ++i) EXPECT_EQ(order[i], i);
  EXPECT_EQ(name, "brevora-test-wo");
  EXPECT_TRUE(ownContext);
  EXPECT_FALSE(worker.onThread());
  EXPECT_EQ(worker.call([] { return 42; }), 42);
}

TEST(Worker, APostFromATaskRunsLaterNotInlineAndRunAndWaitThereRunsAtOnce) {
  Worker worker("inline");
  std::vector<std::string> steps;
  worker.runAndWait([&] {
    worker.post([&] { steps.push_back("posted"); });
    worker.runAndWait([&] { steps.push_back("waited"); });
    steps.push_back("task");
  });
  worker.runAndWait([] {});
  EXPECT_EQ(steps, (std::vector<std::string>{"waited", "task", "posted"}));
}

TEST(Worker, StopRunsWhatWasPostedBeforeAndRefusesEverythingAfter) {
  Worker worker("drain");
  std::atomic<int> ran{0};
  for (int i = 0; i < 50; ++i) worker.post([&] { ++ran; });
  bool finishSawAll = false;
  worker.stop([&](std::function<void()> quit) {
    finishSawAll = ran == 50;
    quit();
  });
  EXPECT_EQ(ran, 50);
  EXPECT_TRUE(finishSawAll);
  EXPECT_FALSE(worker.running());
  EXPECT_FALSE(worker.post([&] { ++ran; }));
  EXPECT_FALSE(worker.runAndWait([&] { ++ran; }));
  EXPECT_EQ(worker.call([] { return 1; }), std::nullopt);
  EXPECT_EQ(ran, 50);
  worker.stop();  // again: nothing to do
}

TEST(Worker, AFinishThatWaitsEndsTheLoopWhenItSaysAndBusyWorkLetsGoBeforeTheThreadEnds) {
  Worker worker("finish");
  auto timer = std::make_shared<base::glib::Timeout>();
  std::atomic<int> ticks{0};
  int busyChecks = 0;
  bool timerStopped = false;
  worker.stop(
      [&, timer](std::function<void()> quit) {
        // Something still letting go: the loop ends after three more ticks.
        timer->start(g_main_context_get_thread_default(), std::chrono::milliseconds(1), [&, quit] {
          if (++ticks == 3) quit();
          return ticks < 5;
        });
      },
      [&] {
        // After the loop: iterated until the timer has run out.
        ++busyChecks;
        if (ticks < 5) return true;
        timer->stop();
        timerStopped = true;
        return false;
      });
  EXPECT_EQ(ticks, 5);
  EXPECT_GE(busyChecks, 1);
  EXPECT_TRUE(timerStopped);
}

TEST(Worker, AWorkerStoppedAndDestroyedFromItsOwnTaskEndsItsThreadAfterIt) {
  auto worker = std::make_shared<Worker>("self-stop");
  std::promise<void> finished;
  std::mutex mutex;
  std::shared_ptr<Worker> held = worker;
  worker->post([&] {
    std::shared_ptr<Worker> last;
    {
      std::lock_guard lock(mutex);
      last = std::move(held);
    }
    // The last reference goes on the worker's own thread: its destructor must not join itself.
    last->stop([&finished](std::function<void()> quit) {
      quit();
      finished.set_value();
    });
    last.reset();
  });
  worker.reset();
  finished.get_future().wait();
}

TEST(Worker, RunAndWaitFromManyThreadsAnswersEachOnce) {
  Worker worker("many");
  std::atomic<int> ran{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 200; ++i) worker.runAndWait([&] { ++ran; });
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(ran, 1600);
}

}  // namespace
