#pragma once
// Vibration through feedbackd (libfeedback): one short haptic-only event per trigger. Without a
// vibrator, without feedbackd or without a session bus nothing happens and nothing fails.
#include <memory>
#include <optional>
#include <string>

#include "platform/Vibration.h"

namespace platform::linux_feedback {

class FeedbackVibration final : public Vibration {
 public:
  FeedbackVibration();
  ~FeedbackVibration() override;

  // None when libfeedback can reach a session bus; otherwise why not.
  static std::optional<std::string> unavailable();

  void playSystemSound(std::uint32_t soundId) override;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace platform::linux_feedback
