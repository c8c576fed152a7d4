/*
 * Runs posted tasks and timer blocks one at a time. With the real clock, run() handles both on the
 * calling thread, tasks first; with the manual clock, run() handles only tasks, and timers fire
 * from advance(), which moves the time. One mutex guards the lists and the clock and is released
 * around each task and block, so these can post tasks or add timers. Other threads wake run()
 * through the condition variable.
 */
#include "platform/RunLoop.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <limits>
#include <thread>

#include "base/FireGate.h"

namespace platform {

namespace {

using Ticks = std::int64_t;
constexpr Ticks kForever = std::numeric_limits<Ticks>::max();
constexpr double kTicksPerSecond = 1e9;
// Shorter intervals, zero and negative ones included, are taken as 0.1 ms, as the platform's own
// timers do: a repeating timer that never moved on would keep one advance firing it for ever.
constexpr Ticks kShortestInterval = 100'000;

// Rounded to the nearest tick. Absurd values saturate at kForever, a moment never reached.
Ticks toTicks(double seconds) {
  // Written as a negation so that NaN gives 0 too.
  if (!(seconds > 0)) return 0;
  if (seconds >= static_cast<double>(kForever) / kTicksPerSecond) return kForever;
  return std::llround(seconds * kTicksPerSecond);
}

double toSeconds(Ticks ticks) {
  return static_cast<double>(ticks) / kTicksPerSecond;
}

Ticks later(Ticks at, Ticks by) {
  // Comparing with the room left avoids the signed overflow that at + by could cause.
  return by > kForever - at ? kForever : at + by;
}

}  // namespace

class RunLoop::LoopTimer final : public Timer {
 public:
  LoopTimer(RunLoop& loop, double seconds, bool repeats, std::function<void()> block)
      : loop_(loop),
        interval_(std::max(toTicks(seconds), kShortestInterval)),
        repeats_(repeats),
        block_(std::move(block)) {}

  void invalidate() override {
    // The exchange lets the observer hear of the first invalidation only. A one-shot timer that
    // was picked to fire is already invalid, so invalidating it later is not reported.
    if (valid_.exchange(false)) {
      if (loop_.observer_.invalidated) loop_.observer_.invalidated();
    }
    gate_.close();  // a fire under way on the loop's thread ends first
  }
  bool valid() const { return valid_.load(); }

  RunLoop& loop_;
  const Ticks interval_;
  const bool repeats_;
  const std::function<void()> block_;
  Ticks fireAt_ = 0;  // guarded by the loop's mutex
  std::atomic<bool> valid_{true};
  base::FireGate gate_;
};

RunLoop::RunLoop(Clock clock, Observer observer)
    : clock_(clock),
      observer_(std::move(observer)),
      origin_(std::chrono::steady_clock::now()),
      mainThread_(std::this_thread::get_id()) {}

RunLoop::~RunLoop() = default;

RunLoop::TimePoint RunLoop::clockNow() const {
  // manualNow_ is a plain value, so callers must hold the mutex.
  if (clock_ == Clock::Manual) return manualNow_;
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() -
                                                              origin_)
      .count();
}

double RunLoop::now() const {
  std::lock_guard lock(mutex_);
  return toSeconds(clockNow());
}

std::shared_ptr<Timer> RunLoop::timerWithTimeInterval(double seconds, bool repeats,
                                                      std::function<void()> block) {
  // The timer keeps a reference to the loop, which must therefore outlive it.
  return std::make_shared<LoopTimer>(*this, seconds, repeats, std::move(block));
}

void RunLoop::addTimer(const std::shared_ptr<Timer>& timer) {
  auto loopTimer = std::dynamic_pointer_cast<LoopTimer>(timer);
  if (!loopTimer || &loopTimer->loop_ != this || !loopTimer->valid()) return;
  {
    std::lock_guard lock(mutex_);
    // Adding a scheduled timer again changes nothing: it keeps its first due time.
    if (std::find(timers_.begin(), timers_.end(), loopTimer) != timers_.end()) return;
    loopTimer->fireAt_ = later(clockNow(), loopTimer->interval_);
    timers_.push_back(loopTimer);
  }
  if (observer_.scheduled) {
    observer_.scheduled(toSeconds(loopTimer->interval_), loopTimer->repeats_);
  }
  wake_.notify_all();
}

void RunLoop::dispatchAsync(std::function<void()> task) {
  std::shared_ptr<const std::function<void()>> hook;
  {
    std::lock_guard lock(mutex_);
    tasks_.push_back(std::move(task));
    // The shared copy keeps the hook alive while it runs below without the mutex, even if
    // setTaskPostedHook replaces it meanwhile.
    hook = taskPostedHook_;
  }
  wake_.notify_all();
  if (hook) (*hook)();
}

void RunLoop::setTaskPostedHook(std::function<void()> hook) {
  std::lock_guard lock(mutex_);
  taskPostedHook_ = hook ? std::make_shared<const std::function<void()>>(std::move(hook)) : nullptr;
}

std::size_t RunLoop::scheduledTimers() const {
  std::lock_guard lock(mutex_);
  return static_cast<std::size_t>(
      std::count_if(timers_.begin(), timers_.end(), [](auto& t) { return t->valid(); }));
}

std::shared_ptr<RunLoop::LoopTimer> RunLoop::nextDueLocked(TimePoint limit, TimePoint* firedAt) {
  // Invalidated timers are released here, on the loop's side.
  std::erase_if(timers_, [](auto& t) { return !t->valid(); });
  auto it = std::min_element(timers_.begin(), timers_.end(),
                             [](auto& a, auto& b) { return a->fireAt_ < b->fireAt_; });
  // A saturated due time is excluded explicitly, since the limit can be kForever as well. Among
  // equal due times, min_element picks the timer added first.
  if (it == timers_.end() || (*it)->fireAt_ > limit || (*it)->fireAt_ == kForever) return nullptr;
  auto timer = *it;
  *firedAt = timer->fireAt_;
  if (timer->repeats_) {
    // Counts from the planned moment, not the actual one, so delays do not add up: a 1 s timer due
    // at 1.0 and fired at 1.3 is next due at 2.0.
    timer->fireAt_ = later(timer->fireAt_, timer->interval_);
  } else {
    timers_.erase(it);
    // Set directly, not through invalidate(), which would close the gate before fire() enters it.
    timer->valid_ = false;
  }
  return timer;
}

void RunLoop::fire(const std::shared_ptr<LoopTimer>& timer) {
  // Invalidated after it was picked: it must not run.
  if (!timer->gate_.enter()) return;
  if (timer->block_) timer->block_();
  timer->gate_.leave();
}

void RunLoop::advance(double seconds) {
  const Ticks step = toTicks(seconds);
  TimePoint target;
  {
    std::lock_guard lock(mutex_);
    // The target is fixed before any block runs. From 0, advance(1.0) with a repeating 0.4 s timer
    // fires at 0.4 and 0.8 and ends at 1.0. Timers that a block adds within the span fire too.
    target = later(manualNow_, step);
  }
  for (;;) {
    std::shared_ptr<LoopTimer> due;
    {
      std::lock_guard lock(mutex_);
      TimePoint firedAt = 0;
      due = nextDueLocked(target, &firedAt);
      if (!due) break;
      // The clock reads the timer's own moment while its block runs.
      manualNow_ = std::max(manualNow_, firedAt);
    }
    fire(due);
  }
  std::lock_guard lock(mutex_);
  manualNow_ = target;
}

bool RunLoop::isMainThread() const {
  std::lock_guard lock(mutex_);
  return std::this_thread::get_id() == mainThread_;
}

void RunLoop::stop() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
}

void RunLoop::run() {
  std::unique_lock lock(mutex_);
  // The thread that calls run() becomes the main thread, in place of the one that made the loop.
  mainThread_ = std::this_thread::get_id();
  while (!stopping_) {
    if (!tasks_.empty()) {
      auto task = std::move(tasks_.front());
      tasks_.pop_front();
      lock.unlock();
      task();
      // Destroys what the task captured while the mutex is free, so a destructor there can call
      // the loop.
      task = nullptr;
      lock.lock();
      continue;
    }
    if (clock_ == Clock::Real) {
      TimePoint firedAt = 0;
      if (auto due = nextDueLocked(clockNow(), &firedAt)) {
        lock.unlock();
        fire(due);
        lock.lock();
        continue;
      }
      auto next = std::min_element(timers_.begin(), timers_.end(),
                                   [](auto& a, auto& b) { return a->fireAt_ < b->fireAt_; });
      if (next != timers_.end() && (*next)->fireAt_ != kForever) {
        // A new task, timer or stop() ends the wait early, and the next turn looks at everything
        // again. A due time already past gives a negative wait, which returns at once.
        wake_.wait_for(lock, std::chrono::nanoseconds((*next)->fireAt_ - clockNow()));
        continue;
      }
    }
    wake_.wait(lock);
  }
  // Cleared so that run() can be called again. Tasks still queued stay for that call, and a stop()
  // made before run() ends it at once.
  stopping_ = false;
}

}  // namespace platform
