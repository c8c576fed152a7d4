#pragma once
// A main run loop driven by the thread that calls run(): posted tasks and timers run there.
// Its clock is either the real steady clock or a manual one that moves only when advanced, so
// simulated runs are deterministic. It counts whole nanoseconds: seconds are rounded to them
// once, where they come in, so steps that add up on paper add up on the clock (three steps of
// 0.6 s reach a timer due at 1.8 s, which a sum of doubles falls short of).
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/MainLoop.h"

namespace platform {

class RunLoop final : public MainLoop {
 public:
  enum class Clock { Real, Manual };
  // Told when a timer is scheduled or invalidated (the simulated platform records it).
  struct Observer {
    std::function<void(double interval, bool repeats)> scheduled;
    std::function<void()> invalidated;
  };

  explicit RunLoop(Clock clock, Observer observer = {});
  ~RunLoop() override;

  std::shared_ptr<Timer> timerWithTimeInterval(double seconds, bool repeats,
                                               std::function<void()> block) override;
  void addTimer(const std::shared_ptr<Timer>& timer) override;
  void dispatchAsync(std::function<void()> task) override;

  // Called on the posting thread after each posted task, so that a loop driven from another
  // event loop can be woken instead of polled. Set it before tasks are posted, clear it before
  // what it refers to goes away.
  void setTaskPostedHook(std::function<void()> hook);

  // Runs tasks and due timers until stop(); call from the thread that is to be the main one.
  void run();
  void stop();
  bool isMainThread() const;

  // Manual clock only, on the main thread: moves the clock by `seconds`, firing due timers in
  // the order of their fire times, each at its own moment.
  void advance(double seconds);
  double now() const;  // seconds since the loop was made
  std::size_t scheduledTimers() const;

 private:
  class LoopTimer;
  using TimePoint = std::int64_t;  // nanoseconds since the loop was made

  TimePoint clockNow() const;
  std::shared_ptr<LoopTimer> nextDueLocked(TimePoint limit, TimePoint* firedAt);
  void fire(const std::shared_ptr<LoopTimer>& timer);

  const Clock clock_;
  const Observer observer_;
  const std::chrono::steady_clock::time_point origin_;
  mutable std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> tasks_;
  std::shared_ptr<const std::function<void()>> taskPostedHook_;
  std::vector<std::shared_ptr<LoopTimer>> timers_;
  TimePoint manualNow_ = 0;
  bool stopping_ = false;
  std::thread::id mainThread_;
};

}  // namespace platform
