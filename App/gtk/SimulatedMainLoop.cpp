#include "App/gtk/SimulatedMainLoop.h"

#include "shell/webview/GLibPtr.h"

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
  // An idle source, never a direct call: the hook may run inside a task of the loop itself.
  GSource* source = g_idle_source_new();
  g_source_set_priority(source, G_PRIORITY_DEFAULT);
  using Handle = std::shared_ptr<PumpState>;
  g_source_set_callback(source, &SimulatedMainLoop::pump,
                        shell::webview::handOver(std::make_unique<Handle>(state)),
                        shell::webview::takeBack<Handle>);
  g_source_attach(source, nullptr);
  g_source_unref(source);
}

gboolean SimulatedMainLoop::pump(gpointer data) {
  PumpState& state = **static_cast<std::shared_ptr<PumpState>*>(data);
  platform::RunLoop* loop = nullptr;
  std::uint64_t mark = 0;
  {
    std::lock_guard lock(state.mutex);
    loop = state.timers;
    mark = state.posts + 1;  // counting the stop posted next
    if (loop == nullptr) {
      state.scheduled = false;
      return G_SOURCE_REMOVE;
    }
  }
  // run() returns once it reaches the stop posted behind what is queued; the manual clock never
  // fires timers there.
  loop->dispatchAsync([loop] { loop->stop(); });
  loop->run();
  std::lock_guard lock(state.mutex);
  // Tasks posted behind the stop are still queued: run again at the next iteration.
  const bool again = state.timers != nullptr && state.posts != mark;
  state.scheduled = again;
  return again ? G_SOURCE_CONTINUE : G_SOURCE_REMOVE;
}

std::shared_ptr<platform::Timer> SimulatedMainLoop::timerWithTimeInterval(
    double seconds, bool repeats, std::function<void()> block) {
  return timers_->timerWithTimeInterval(seconds, repeats, std::move(block));
}

void SimulatedMainLoop::addTimer(const std::shared_ptr<platform::Timer>& timer) {
  timers_->addTimer(timer);
}

void SimulatedMainLoop::dispatchAsync(std::function<void()> task) {
  tasks_.dispatchAsync(std::move(task));
}

}  // namespace brevora::app::gtk
