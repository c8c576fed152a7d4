#include "engine/JanusAnswers.h"

#include <algorithm>

namespace engine {

namespace {

using platform::ConnectionChangedReason;
using platform::ConnectionState;
using platform::EngineError;

constexpr int code(EngineError error) {
  return static_cast<int>(error);
}

// The AudioBridge plugin's error codes.
constexpr int kMissingElement = 483;
constexpr int kInvalidElement = 484;
constexpr int kNoSuchRoom = 485;
constexpr int kUnauthorized = 489;
constexpr int kNotJoined = 491;
// The core's.
constexpr int kCoreUnauthorized = 403;
constexpr int kNoSuchSession = 458;
constexpr int kNoSuchHandle = 459;

JanusOutcome refused(ConnectionChangedReason reason, EngineError error) {
  return {ConnectionState::Failed, reason, code(error), false};
}

JanusOutcome interrupted() {
  return {ConnectionState::Reconnecting, ConnectionChangedReason::Interrupted, std::nullopt, true};
}

}  // namespace

JanusOutcome outcomeOf(JanusFailure failure, int errorCode, bool joined) {
  switch (failure) {
    case JanusFailure::AudioBridgeError:
      switch (errorCode) {
        case kUnauthorized:  // the room's allowed tokens do not hold ours
          return refused(ConnectionChangedReason::InvalidToken, EngineError::InvalidToken);
        case kNoSuchRoom:  // and no key to create it
          return refused(ConnectionChangedReason::InvalidChannelName,
                         EngineError::InvalidChannelName);
        case kNotJoined:
          // After a confirmed join the room has lost us: join again. Before, it is a refusal.
          if (joined) return interrupted();
          return refused(ConnectionChangedReason::JoinFailed, EngineError::JoinRejected);
        case kMissingElement:
        case kInvalidElement:
          return refused(ConnectionChangedReason::JoinFailed, EngineError::JoinRejected);
        default:
          return refused(ConnectionChangedReason::RejectedByServer, EngineError::JoinRejected);
      }
    case JanusFailure::CoreError:
      switch (errorCode) {
        case kNoSuchSession:  // the server timed us out or restarted
        case kNoSuchHandle:
          return interrupted();
        case kCoreUnauthorized:  // the API secret
          return refused(ConnectionChangedReason::RejectedByServer, EngineError::JoinRejected);
        default:
          return refused(ConnectionChangedReason::JoinFailed, EngineError::JoinRejected);
      }
    case JanusFailure::RoomRefused:  // not the joiner's token: the settings' room key
      return refused(ConnectionChangedReason::RejectedByServer, EngineError::JoinRejected);
    case JanusFailure::Kicked:
      return {ConnectionState::Failed, ConnectionChangedReason::BannedByServer, std::nullopt,
              false};
    case JanusFailure::IceFailed:
    case JanusFailure::DtlsFailed:
    case JanusFailure::HangUp:
    case JanusFailure::Transport:
    case JanusFailure::NoMedia:
      return interrupted();
  }
  return refused(ConnectionChangedReason::JoinFailed, EngineError::JoinRejected);
}

std::chrono::milliseconds reconnectDelay(int attempt) {
  constexpr std::chrono::milliseconds kFirst{250};
  constexpr std::chrono::milliseconds kLongest{8000};
  if (attempt <= 0) return kFirst;
  const int doublings = std::min(attempt, 10);
  return std::min(kLongest, kFirst * (1 << doublings));
}

}  // namespace engine
