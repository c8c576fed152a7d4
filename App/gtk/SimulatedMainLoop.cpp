#include "App/gtk/SimulatedMainLoop.h"

namespace brevora::app::gtk {

SimulatedMainLoop::SimulatedMainLoop() = default;

SimulatedMainLoop::~SimulatedMainLoop() {
  // The run loop may be gone already: only forget it.
  std::lock_guard lock(pump_->mutex);
  pump_->timers = nullptr;
}

void SimulatedMainLoop::attach(platform::RunLoop& timers) {
  timers_ = &timers;
  {
    std::lock_guard lock(pump_->mutex);
    pump_->timers = &timers;
  }
  timers.setTaskPostedHook([state = pump_] {
    {
      std::lock_guard lock(state->mutex);
      ++state->posts;
    }
    schedulePump(state);
  });
  schedulePump(pump_);  // for anything posted before the hook was in place
}

void SimulatedMainLoop::detach() {
  platform::RunLoop* timers = nullptr;
  {
    std::lock_guard lock(pump_->mutex);
    std::swap(timers, pump_->timers);
  }
  if (timers != nullptr) timers->setTaskPostedHook(nullptr);
}

void SimulatedMainLoop::schedulePump(const std::shared_ptr<PumpState>& state) {
  {
    std::lock_guard lock(state->mutex);
    if (state->timers == nullptr || state->scheduled) return;
    state->scheduled = true;
  }
  // Always a later GLib task, never a direct call: the hook may run inside a task of the loop.
  state->glib.dispatchAsync([state] { pump(state); });
}

void SimulatedMainLoop::pump(const std::shared_ptr<PumpState>& state) {
  platform::RunLoop* loop = nullptr;
  std::uint64_t mark = 0;
  {
    std::lock_guard lock(state->mutex);
    loop = state->timers;
    mark = state->posts + 1;  // counting the stop posted next
    if (loop == nullptr) {
      state->scheduled = false;
      return;
    }
  }
  // run() returns once it reaches the stop posted behind what is queued; the manual clock never
  // fires timers there.
  loop->dispatchAsync([loop] { loop->stop(); });
  loop->run();
  {
    std::lock_guard lock(state->mutex);
    // Tasks posted behind the stop are still queued: pump again.
    state->scheduled = state->timers != nullptr && state->posts != mark;
    if (!state->scheduled) return;
  }
  state->glib.dispatchAsync([state] { pump(state); });
}

std::shared_ptr<platform::Timer> SimulatedMainLoop::timerWithTimeInterval(
    double seconds, bool repeats, std::function<void()> block) {
  return timers_->timerWithTimeInterval(seconds, repeats, std::move(block));
}

void SimulatedMainLoop::addTimer(const std::shared_ptr<platform::Timer>& timer) {
  timers_->addTimer(timer);
}

void SimulatedMainLoop::dispatchAsync(std::function<void()> task) {
  pump_->glib.dispatchAsync(std::move(task));
}

}  // namespace brevora::app::gtk
