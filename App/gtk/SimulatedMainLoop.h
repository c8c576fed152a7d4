#pragma once
// The window's main loop in simulated mode: tasks run on the GLib main loop at once, timers stay
// on the simulated run loop's manual clock, so they fire only when the Simulator advances it,
// just as in the headless driver. Tasks posted straight to the simulated run loop wake GLib,
// which then runs them; nothing polls while the application is idle.
#include <cstdint>
#include <memory>
#include <mutex>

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
  // Before the attached loop goes away: no pump touches it afterwards.
  void detach();

  std::shared_ptr<platform::Timer> timerWithTimeInterval(double seconds, bool repeats,
                                                         std::function<void()> block) override;
  void addTimer(const std::shared_ptr<platform::Timer>& timer) override;
  void dispatchAsync(std::function<void()> task) override;

 private:
  // Shared with the hook and any scheduled pump, which may outlive this object.
  struct PumpState {
    platform::linux_glib::GLibMainLoop glib;  // where tasks and pumps run
    std::mutex mutex;
    platform::RunLoop* timers = nullptr;
    bool scheduled = false;   // a pump is queued or running
    std::uint64_t posts = 0;  // tasks posted to the run loop so far
  };

  static void schedulePump(const std::shared_ptr<PumpState>& state);
  static void pump(const std::shared_ptr<PumpState>& state);

  platform::RunLoop* timers_ = nullptr;
  std::shared_ptr<PumpState> pump_ = std::make_shared<PumpState>();
};

}  // namespace brevora::app::gtk
