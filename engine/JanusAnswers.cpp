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
        case audiobridge_error::kUnauthorized:  // the room's allowed tokens do not hold ours
          return refused(ConnectionChangedReason::InvalidToken, EngineError::InvalidToken);
        case audiobridge_error::kNoSuchRoom:  // and no key to create it
          return refused(ConnectionChangedReason::InvalidChannelName,
                         EngineError::InvalidChannelName);
        case audiobridge_error::kNotJoined:
          // After a confirmed join the room has lost us: join again. Before, it is a refusal.
          if (joined) return interrupted();
          return refused(ConnectionChangedReason::JoinFailed, EngineError::JoinRejected);
        case audiobridge_error::kMissingElement:
        case audiobridge_error::kInvalidElement:
          return refused(ConnectionChangedReason::JoinFailed, EngineError::JoinRejected);
        default:
          return refused(ConnectionChangedReason::RejectedByServer, EngineError::JoinRejected);
      }
    case JanusFailure::CoreError:
      switch (errorCode) {
        case core_error::kNoSuchSession:  // the server timed us out or restarted
        case core_error::kNoSuchHandle:
        // Seen when the server's own network was not ready for the peer connection: another
        // attempt can succeed.
        case core_error::kUnknown:
          return interrupted();
        case core_error::kUnauthorized:  // the API secret
          return refused(ConnectionChangedReason::RejectedByServer, EngineError::JoinRejected);
        default:
          return refused(ConnectionChangedReason::JoinFailed, EngineError::JoinRejected);
      }
    case JanusFailure::RoomRefused:  // not the joiner's token: the settings' room key
      return refused(ConnectionChangedReason::RejectedByServer, EngineError::JoinRejected);
    // The room's admin ended our part in the call: joining again would undo what they did.
    case JanusFailure::Kicked:
    case JanusFailure::RoomDestroyed:
      return {ConnectionState::Failed, ConnectionChangedReason::BannedByServer, std::nullopt,
              false};
    case JanusFailure::IceFailed:
    case JanusFailure::DtlsFailed:
    case JanusFailure::HangUp:
    case JanusFailure::Transport:
    case JanusFailure::NoMedia:
    case JanusFailure::Malformed:
    case JanusFailure::NoProgress:
    case JanusFailure::AddressChanged:
      return interrupted();
  }
  return refused(ConnectionChangedReason::JoinFailed, EngineError::JoinRejected);
}

JanusOutcome outcomeOf(JanusFailure failure, int errorCode, bool joined, TokenState token) {
  JanusOutcome outcome = outcomeOf(failure, errorCode, joined);
  const bool refusedToken =
      (failure == JanusFailure::AudioBridgeError &&
       errorCode == audiobridge_error::kUnauthorized) ||
      (failure == JanusFailure::CoreError && errorCode == core_error::kUnauthorized);
  if (token == TokenState::Expired && (refusedToken || failure == JanusFailure::Kicked)) {
    outcome.reason = ConnectionChangedReason::TokenExpired;
    if (outcome.error) outcome.error = code(EngineError::TokenExpired);
  } else if (token == TokenState::Valid && failure == JanusFailure::CoreError &&
             errorCode == core_error::kUnauthorized) {
    outcome = refused(ConnectionChangedReason::InvalidToken, EngineError::InvalidToken);
  }
  return outcome;
}

std::chrono::milliseconds reconnectDelay(int attempt) {
  constexpr std::chrono::milliseconds kFirst{250};
  constexpr std::chrono::milliseconds kLongest{8000};
  if (attempt <= 0) return kFirst;
  const int doublings = std::min(attempt, 10);
  return std::min(kLongest, kFirst * (1 << doublings));
}

}  // namespace engine
