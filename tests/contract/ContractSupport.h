#pragma once
// What every contract suite shares: how an implementation is named in a suite's instantiation,
// waiting on a condition without betting on timing, and a main loop on a thread of its own for
// the interfaces whose callbacks arrive on a given loop.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <ostream>
#include <string>
#include <thread>

#include "platform/RunLoop.h"

namespace brevora::contract {

// Long enough that only a broken run reaches it, even with every core busy.
inline constexpr auto kDeadline = std::chrono::seconds(60);

// One implementation in a suite: its name in the test names and how its driver is made. The
// driver builds the implementation and provokes what the contract needs of it.
template <class Driver, class... Args>
struct Implementation {
  std::string name;
  std::function<std::unique_ptr<Driver>(Args...)> make;

  friend void PrintTo(const Implementation& impl, std::ostream* out) { *out << impl.name; }
};

struct ImplementationName {
  template <class Param>
  std::string operator()(const testing::TestParamInfo<Param>& info) const {
    return info.param.name;
  }
};

// Polls `done` until it holds or the deadline passes; `step` (when given) runs between polls,
// e.g. to move a manual clock.
inline bool eventually(const std::function<bool()>& done, const std::function<void()>& step = {}) {
  const auto deadline = std::chrono::steady_clock::now() + kDeadline;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    if (step) {
      step();
    } else {
      std::this_thread::sleep_for(std::chrono::microseconds(500));
    }
  }
  return true;
}

// Returns once `loop` has run everything posted to it before this call.
inline void drain(platform::MainLoop& loop) {
  std::promise<void> done;
  auto drained = done.get_future();
  loop.dispatchAsync([&] { done.set_value(); });
  drained.wait();
}

// Joins on destruction, so a failed assertion never leaves a thread running into freed state.
class Joining {
 public:
  explicit Joining(std::thread thread) : thread_(std::move(thread)) {}
  ~Joining() {
    if (thread_.joinable()) thread_.join();
  }
  Joining(Joining&&) = default;
  void join() { thread_.join(); }

 private:
  std::thread thread_;
};

// A run loop on the real clock, run by a thread of its own: the "main thread" given to
// implementations whose callbacks must arrive on a main loop.
class LoopThread {
 public:
  LoopThread() : thread_([this] { loop_.run(); }) {}
  ~LoopThread() {
    loop_.stop();
    thread_.join();
  }
  LoopThread(const LoopThread&) = delete;
  LoopThread& operator=(const LoopThread&) = delete;

  platform::MainLoop& loop() { return loop_; }
  std::thread::id id() const { return thread_.get_id(); }
  bool isCurrent() const { return std::this_thread::get_id() == id(); }

  // Runs `task` on the loop's thread and returns once it has: everything posted before it has
  // run too.
  void run(const std::function<void()>& task) {
    std::promise<void> done;
    auto finished = done.get_future();
    loop_.dispatchAsync([&] {
      task();
      done.set_value();
    });
    if (finished.wait_for(kDeadline) != std::future_status::ready) {
      ADD_FAILURE() << "the loop did not run a task in time";
      std::abort();  // the task refers to this frame
    }
  }
  void fence() {
    run([] {});
  }

 private:
  platform::RunLoop loop_{platform::RunLoop::Clock::Real};
  std::thread thread_;
};

}  // namespace brevora::contract
