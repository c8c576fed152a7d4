#pragma once
// The main run loop on a GLib main context (the window's loop): tasks and timers run on the
// thread that iterates that context, on the real monotonic clock.
#include <glib.h>

#include "base/glib/GLibPtr.h"
#include "platform/MainLoop.h"

namespace platform::linux_glib {

class GLibMainLoop final : public MainLoop {
 public:
  // `context` null means the process's default context.
  explicit GLibMainLoop(GMainContext* context = nullptr);
  ~GLibMainLoop() override;
  GLibMainLoop(const GLibMainLoop&) = delete;
  GLibMainLoop& operator=(const GLibMainLoop&) = delete;

  std::shared_ptr<Timer> timerWithTimeInterval(double seconds, bool repeats,
                                               std::function<void()> block) override;
  void addTimer(const std::shared_ptr<Timer>& timer) override;
  // Default priority, never idle: idle sources starve behind redraws and input under load.
  void dispatchAsync(std::function<void()> task) override;

  GMainContext* context() const { return context_.get(); }

 private:
  class GLibTimer;
  base::glib::GMainContextPtr context_;
};

}  // namespace platform::linux_glib
