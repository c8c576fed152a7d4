#pragma once
#include <functional>
#include <memory>

namespace platform {

class Timer {
 public:
  virtual ~Timer() = default;
  // The timer never fires again and the loop releases it. Safe from any thread.
  virtual void invalidate() = 0;
};

// The main thread's run loop.
class MainLoop {
 public:
  virtual ~MainLoop() = default;
  // An unscheduled timer; it fires only once added to the loop.
  virtual std::shared_ptr<Timer> timerWithTimeInterval(double seconds, bool repeats,
                                                       std::function<void()> block) = 0;
  // Schedules the timer on the main loop (common modes); callable from any thread.
  virtual void addTimer(const std::shared_ptr<Timer>& timer) = 0;
  // Runs the task on the main thread, later.
  virtual void dispatchAsync(std::function<void()> task) = 0;
};

}  // namespace platform
