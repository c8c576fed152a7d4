// The window's main loop on a GLib context of its own, iterated by the driver's thread.
#include <glib.h>

#include "platform/linux/GLibMainLoop.h"
#include "tests/contract/MainLoopContract.h"

namespace brevora::contract {
namespace {

class GLibMainLoopDriver final : public MainLoopDriver {
 public:
  GLibMainLoopDriver()
      : context_(g_main_context_new()),
        loop_(context_.get()),
        main_(g_main_loop_new(context_.get(), FALSE)),
        thread_([this] {
          g_main_context_push_thread_default(context_.get());
          g_main_loop_run(main_);
          g_main_context_pop_thread_default(context_.get());
        }) {}
  ~GLibMainLoopDriver() override {
    // Quit from a task: a quit before the thread entered the loop would be lost.
    loop_.dispatchAsync([main = main_] { g_main_loop_quit(main); });
    thread_.join();
    g_main_loop_unref(main_);
  }

  platform::MainLoop& loop() override { return loop_; }
  std::thread::id loopThread() const override { return thread_.get_id(); }
  void passTime(double) override { std::this_thread::sleep_for(std::chrono::microseconds(500)); }

 private:
  base::glib::GMainContextPtr context_;
  platform::linux_glib::GLibMainLoop loop_;
  GMainLoop* main_;
  std::thread thread_;
};

INSTANTIATE_TEST_SUITE_P(GLib, MainLoopContract,
                         testing::Values(MainLoopImplementation{
                             "OwnContext", [] { return std::make_unique<GLibMainLoopDriver>(); }}),
                         ImplementationName());

}  // namespace
}  // namespace brevora::contract
