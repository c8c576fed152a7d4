// The run loop of the headless driver and of simulated runs, on either clock.
#include <future>

#include "platform/RunLoop.h"
#include "tests/contract/MainLoopContract.h"

namespace brevora::contract {
namespace {

using platform::RunLoop;

// Lets the contract suite exercise a RunLoop that runs on a thread of its own from construction
// until the destructor stops and joins it. With the manual clock, passTime posts the advance to
// the loop's thread and blocks until it has run, so calling it from that thread would deadlock.
class RunLoopDriver final : public MainLoopDriver {
 public:
  explicit RunLoopDriver(RunLoop::Clock clock)
      : clock_(clock), loop_(clock), thread_([this] { loop_.run(); }) {}
  ~RunLoopDriver() override {
    loop_.stop();
    thread_.join();
  }

  platform::MainLoop& loop() override { return loop_; }
  std::thread::id loopThread() const override { return thread_.get_id(); }

  void passTime(double seconds) override {
    // A real clock cannot be moved: `seconds` is ignored and each call lets half a millisecond go
    // by.
    if (clock_ == RunLoop::Clock::Real) {
      std::this_thread::sleep_for(std::chrono::microseconds(500));
      return;
    }
    std::promise<void> done;
    auto advanced = done.get_future();
    loop_.dispatchAsync([&] {
      loop_.advance(seconds);
      done.set_value();
    });
    advanced.wait();
  }

 private:
  const RunLoop::Clock clock_;
  RunLoop loop_;
  // Declared last because it starts at once and runs loop_, which must be constructed by then.
  std::thread thread_;
};

INSTANTIATE_TEST_SUITE_P(
    RunLoop, MainLoopContract,
    testing::Values(
        MainLoopImplementation{
            "ManualClock", [] { return std::make_unique<RunLoopDriver>(RunLoop::Clock::Manual); }},
        MainLoopImplementation{
            "RealClock", [] { return std::make_unique<RunLoopDriver>(RunLoop::Clock::Real); }}),
    ImplementationName());

}  // namespace
}  // namespace brevora::contract
