// The window's loop in simulated mode: tasks on the process's default GLib context, iterated by
// the driver's thread; timers on a manual-clock run loop that the driver advances there, as the
// Simulator does.
#include <glib.h>

#include <future>

#include "App/gtk/SimulatedMainLoop.h"
#include "tests/contract/MainLoopContract.h"

namespace brevora::contract {
namespace {

class SimulatedMainLoopDriver final : public MainLoopDriver {
 public:
  SimulatedMainLoopDriver() : main_(g_main_loop_new(nullptr, FALSE)) {
    loop_.attach(timers_);
    thread_ = std::thread([this] { g_main_loop_run(main_); });
  }
  ~SimulatedMainLoopDriver() override {
    loop_.dispatchAsync([main = main_] { g_main_loop_quit(main); });
    thread_.join();
    loop_.detach();
    // The default context outlives this driver: leave nothing queued there for the next one.
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
    g_main_loop_unref(main_);
  }

  platform::MainLoop& loop() override { return loop_; }
  std::thread::id loopThread() const override { return thread_.get_id(); }

  void passTime(double seconds) override {
    std::promise<void> done;
    auto advanced = done.get_future();
    loop_.dispatchAsync([&] {
      timers_.advance(seconds);
      done.set_value();
    });
    advanced.wait();
  }

 private:
  platform::RunLoop timers_{platform::RunLoop::Clock::Manual};
  app::gtk::SimulatedMainLoop loop_;
  GMainLoop* main_;
  std::thread thread_;
};

INSTANTIATE_TEST_SUITE_P(App, MainLoopContract,
                         testing::Values(MainLoopImplementation{
                             "SimulatedMainLoop",
                             [] { return std::make_unique<SimulatedMainLoopDriver>(); }}),
                         ImplementationName());

}  // namespace
}  // namespace brevora::contract
