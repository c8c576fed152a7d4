// What every vibration keeps: it is called from whichever thread rings (the call queue, a main
// loop timer) and returns at once, without waiting for the device or for another caller;
// sounds it does not know are ignored quietly.
#include <gtest/gtest.h>

#include <barrier>
#include <cstdint>
#include <optional>
#include <vector>

#include "platform/Vibration.h"
#include "platform/sim/SimAudio.h"
#include "platform/unavailable/UnavailableServices.h"
#include "tests/contract/ContractSupport.h"

namespace brevora::contract {
namespace {

class VibrationDriver {
 public:
  virtual ~VibrationDriver() = default;
  virtual platform::Vibration& vibration() = 0;
  // How many vibrations reached the device so far, when that can be seen.
  virtual std::optional<int> vibrated() const = 0;
};

class SimVibrationDriver final : public VibrationDriver {
 public:
  platform::Vibration& vibration() override { return vibration_; }
  std::optional<int> vibrated() const override { return vibration_.count(); }

 private:
  platform::sim::CallRecorder recorder_;
  platform::sim::SimVibration vibration_{recorder_};
};

class UnavailableVibrationDriver final : public VibrationDriver {
 public:
  platform::Vibration& vibration() override { return vibration_; }
  std::optional<int> vibrated() const override { return std::nullopt; }

 private:
  platform::unavailable::VibrationUnavailable vibration_;
};

using VibrationImplementation = Implementation<VibrationDriver>;

class VibrationContract : public testing::TestWithParam<VibrationImplementation> {
 protected:
  void SetUp() override { driver_ = GetParam().make(); }

  // Calls from `threads` threads started together and returns once all calls have. Calls still
  // inside at the deadline end the process: they would never return.
  void callAtOnce(int threads, int each, std::uint32_t soundId) {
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

  std::unique_ptr<VibrationDriver> driver_;
};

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

INSTANTIATE_TEST_SUITE_P(
    Platform, VibrationContract,
    testing::Values(
        VibrationImplementation{"Sim", [] { return std::make_unique<SimVibrationDriver>(); }},
        VibrationImplementation{"Unavailable",
                                [] { return std::make_unique<UnavailableVibrationDriver>(); }}),
    ImplementationName());

}  // namespace
}  // namespace brevora::contract
