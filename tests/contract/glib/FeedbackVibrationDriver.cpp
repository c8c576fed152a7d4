// The vibration through feedbackd, on a private session bus with feedbackd running. Triggers that
// pile up are coalesced, so how many reach feedbackd is no exact count of the calls: the
// vibration's own tests count them one trigger at a time.
#include "platform/linux/FeedbackVibration.h"
#include "tests/contract/VibrationContract.h"
#include "tests/support/glib/FeedbackBus.h"

namespace brevora::contract {
namespace {

class FeedbackVibrationDriver final : public VibrationDriver {
 public:
  FeedbackVibrationDriver() { bus_.startFeedbackd(); }

  platform::Vibration& vibration() override { return *vibration_; }
  std::optional<int> vibrated() const override { return std::nullopt; }

 private:
  brevora::test::FeedbackBus bus_;
  // Made once the bus is named and gone before it stops.
  std::unique_ptr<platform::linux_feedback::FeedbackVibration> vibration_ =
      std::make_unique<platform::linux_feedback::FeedbackVibration>();
};

INSTANTIATE_TEST_SUITE_P(GLib, VibrationContract,
                         testing::Values(VibrationImplementation{
                             "Feedbackd",
                             [] { return std::make_unique<FeedbackVibrationDriver>(); }}),
                         ImplementationName());

}  // namespace
}  // namespace brevora::contract
