#include "App/gtk/SimulatedMainLoop.h"

namespace brevora::app::gtk {

SimulatedMainLoop::SimulatedMainLoop() = default;

SimulatedMainLoop::~SimulatedMainLoop() {
  if (pumpSource_ != 0) g_source_remove(pumpSource_);
}

void SimulatedMainLoop::attach(platform::RunLoop& timers) {
  timers_ = &timers;
  if (pumpSource_ == 0) pumpSource_ = g_timeout_add(10, &SimulatedMainLoop::pump, this);
}

gboolean SimulatedMainLoop::pump(gpointer data) {
  auto& loop = *static_cast<SimulatedMainLoop*>(data)->timers_;
  // run() returns once it reaches the stop posted behind what is queued; the manual clock never
  // fires timers there.
  loop.dispatchAsync([&loop] { loop.stop(); });
  loop.run();
  return G_SOURCE_CONTINUE;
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
