// The vibration's recording double and its stand-in for machines without one.
#include "platform/sim/SimAudio.h"
#include "platform/unavailable/UnavailableServices.h"
#include "tests/contract/VibrationContract.h"

namespace brevora::contract {
namespace {

// Supplies the contract suite with two vibrations, a simulated one whose count is exact and one
// that stands in where there is none. The suite makes a driver per test and compares vibrated()
// with the calls made, 8 * 50 = 400 in the many-threads case.
class SimVibrationDriver final : public VibrationDriver {
 public:
  platform::Vibration& vibration() override { return vibration_; }
  std::optional<int> vibrated() const override { return vibration_.count(); }

 private:
  platform::sim::CallRecorder recorder_;
  // Takes recorder_ when constructed, so it has to stay declared after it.
  platform::sim::SimVibration vibration_{recorder_};
};

class UnavailableVibrationDriver final : public VibrationDriver {
 public:
  platform::Vibration& vibration() override { return vibration_; }
  // Without a count the suite checks just that the calls return.
  std::optional<int> vibrated() const override { return std::nullopt; }

 private:
  platform::unavailable::VibrationUnavailable vibration_;
};

INSTANTIATE_TEST_SUITE_P(
    Platform, VibrationContract,
    testing::Values(
        VibrationImplementation{"Sim", [] { return std::make_unique<SimVibrationDriver>(); }},
        VibrationImplementation{"Unavailable",
                                [] { return std::make_unique<UnavailableVibrationDriver>(); }}),
    ImplementationName());

}  // namespace
}  // namespace brevora::contract
