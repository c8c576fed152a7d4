#pragma once
// The window's main loop in simulated mode: tasks run on the GLib main loop at once, timers stay
// on the simulated run loop's manual clock, so they fire only when the Simulator advances it,
// just as in the headless driver. Tasks posted straight to the simulated run loop are pumped
// from GLib as well.
#include <glib.h>

#include "platform/RunLoop.h"
#include "platform/linux/GLibMainLoop.h"

namespace brevora::app::gtk {

class SimulatedMainLoop final : public platform::MainLoop {
 public:
  SimulatedMainLoop();
  ~SimulatedMainLoop() override;
  SimulatedMainLoop(const SimulatedMainLoop&) = delete;
  SimulatedMainLoop& operator=(const SimulatedMainLoop&) = delete;

  // The manual-clock loop whose timers this one schedules; set once, before any use.
  void attach(platform::RunLoop& timers);

  std::shared_ptr<platform::Timer> timerWithTimeInterval(double seconds, bool repeats,
                                                         std::function<void()> block) override;
  void addTimer(const std::shared_ptr<platform::Timer>& timer) override;
  void dispatchAsync(std::function<void()> task) override;

 private:
  static gboolean pump(gpointer self);

  platform::linux_glib::GLibMainLoop tasks_;
  platform::RunLoop* timers_ = nullptr;
  guint pumpSource_ = 0;
};

}  // namespace brevora::app::gtk
