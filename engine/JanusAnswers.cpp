#include "engine/JanusAnswers.h"

namespace engine {

JanusOutcome outcomeOf(JanusFailure, int, bool) {
  return {platform::ConnectionState::Failed, platform::ConnectionChangedReason::JoinFailed,
          std::nullopt, false};
}

std::chrono::milliseconds reconnectDelay(int) {
  return std::chrono::milliseconds(250);
}

}  // namespace engine
