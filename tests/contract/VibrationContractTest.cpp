// What every vibration keeps: it is called from whichever thread rings (the call queue, a main
// loop timer) and returns at once, without waiting for the device or for another caller;
// sounds it does not know are ignored quietly.
#include <atomic>
#include <barrier>
#include <thread>
#include <vector>

#include "tests/contract/VibrationContract.h"

namespace brevora::contract {

void VibrationContract::callAtOnce(int threads, int each, std::uint32_t soundId) {
  std::barrier start(threads);
  auto done = std::make_shared<std::atomic<int>>(0);
  std::vector<std::thread> callers;
  for (int t = 0; t < threads; ++t) {
    callers.emplace_back([&, done] {
      start.arrive_and_wait();
      for (int i = 0; i < each; ++i) driver_->vibration().playSystemSound(soundId);
      ++*done;
    });
  }
  if (!eventually([&] { return *done == threads; })) {
    ADD_FAILURE() << "calls did not return";
    std::abort();
  }
  for (auto& caller : callers) caller.join();
}

namespace {

TEST_P(VibrationContract, CallsFromManyThreadsAtOnceAllReturnAndEachVibrates) {
  constexpr int kThreads = 8;
  constexpr int kEach = 50;
  callAtOnce(kThreads, kEach, platform::kSystemSoundVibrate);
  if (auto vibrated = driver_->vibrated()) {
    EXPECT_EQ(*vibrated, kThreads * kEach);
  }
}

TEST_P(VibrationContract, SoundsItDoesNotKnowAreIgnoredQuietly) {
  for (std::uint32_t soundId : {0U, 1U, 1000U, 0xFFFFFFFFU}) {
    SCOPED_TRACE(soundId);
    callAtOnce(2, 5, soundId);
  }
}

}  // namespace
}  // namespace brevora::contract
