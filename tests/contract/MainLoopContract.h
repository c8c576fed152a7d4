#pragma once
// The main loop's contract suite and the driver each implementation supplies. The rules are in
// MainLoopContractTest.cpp; the drivers and their instantiations live in files of their own, so
// that a driver needing GLib or GTK is built only where they are.
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/MainLoop.h"
#include "tests/contract/ContractSupport.h"

namespace brevora::contract {

// Builds a loop and runs it on a thread of the driver's own, the loop's "main thread".
class MainLoopDriver {
 public:
  virtual ~MainLoopDriver() = default;
  virtual platform::MainLoop& loop() = 0;
  virtual std::thread::id loopThread() const = 0;
  // Lets `seconds` pass: a manual clock is advanced on the loop's thread and this returns once it
  // has been; on a real clock time passes by itself, so this only yields a moment.
  virtual void passTime(double seconds) = 0;
};

using MainLoopImplementation = Implementation<MainLoopDriver>;

class MainLoopContract : public testing::TestWithParam<MainLoopImplementation> {
 protected:
  // Timers in the suite are multiples of this; fences are several ticks later than what they
  // fence, so a due-time order puts them behind it.
  static constexpr double kTick = 0.01;

  void SetUp() override;
  void TearDown() override;

  platform::MainLoop& loop() { return driver_->loop(); }
  bool onLoopThread() const { return std::this_thread::get_id() == driver_->loopThread(); }

  // Records what ran and whether it ran on the loop's thread.
  void note(const std::string& what);
  int count(const std::string& what) const;
  std::vector<std::string> sequence() const;
  int offLoopThread() const;

  // Waits for `done` with time passing meanwhile; false only at the deadline.
  bool eventually(const std::function<bool()>& done);
  // Runs `task` on the loop's thread; returns once it has run.
  void onLoop(const std::function<void()>& task);
  // Adds a one-shot timer `ticks` from now and returns what `read` gave inside its block, once
  // it has fired. Both loops fire due timers in the order of their due times, so whatever was
  // due before the fence has fired by then and nothing due later has.
  int atFence(const std::function<int()>& read, int ticks = 5);
  // Occupies the loop's thread with a task until the returned function is called: another thread
  // then acts while nothing runs on the loop.
  std::function<void()> holdLoop();

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> sequence_;
  std::map<std::string, int> counts_;
  int offLoopThread_ = 0;
  std::unique_ptr<MainLoopDriver> driver_;  // after the record: blocks may run until it goes
};

}  // namespace brevora::contract
