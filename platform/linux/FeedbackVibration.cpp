#include "platform/linux/FeedbackVibration.h"

namespace platform::linux_feedback {

struct FeedbackVibration::State {};

FeedbackVibration::FeedbackVibration() : state_(std::make_unique<State>()) {}
FeedbackVibration::~FeedbackVibration() = default;

std::optional<std::string> FeedbackVibration::unavailable() {
  return std::string("not built yet");
}

void FeedbackVibration::playSystemSound(std::uint32_t) {}

}  // namespace platform::linux_feedback
