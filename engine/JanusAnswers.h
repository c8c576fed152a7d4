#pragma once
// What a Janus answer means to the voice session: the connection state and reason to report, the
// error to raise, and whether reconnecting can help. docs/janus-answers.md is this table in prose.
#include <chrono>
#include <optional>

#include "platform/VoiceEngine.h"

namespace engine {

// The Janus error codes the engine tells apart: the core's (an answer's "error.code") and the
// AudioBridge plugin's (its "error_code").
namespace core_error {
inline constexpr int kUnauthorized = 403;  // the API secret
inline constexpr int kNoSuchSession = 458;
inline constexpr int kNoSuchHandle = 459;
inline constexpr int kUnknown = 490;  // the server could not do it, for no reason it says
}  // namespace core_error
namespace audiobridge_error {
inline constexpr int kMissingElement = 483;
inline constexpr int kInvalidElement = 484;
inline constexpr int kNoSuchRoom = 485;
inline constexpr int kRoomExists = 486;
inline constexpr int kUnauthorized = 489;  // the token is not among the room's allowed ones
inline constexpr int kNotJoined = 487;
inline constexpr int kAlreadyJoined = 491;
}  // namespace audiobridge_error

enum class JanusFailure {
  AudioBridgeError,  // a plugin error code (480-494)
  CoreError,         // a core error code (458: no such session, ...)
  IceFailed,
  DtlsFailed,
  HangUp,          // the server hung up the peer connection
  Transport,       // the event poll or socket failed
  NoMedia,         // no packet from the network for longer than an outage is waited out
  Kicked,          // the room's admin removed us ("kicked", "kicked_all")
  RoomDestroyed,   // the room's admin destroyed the room under us ("destroyed")
  RoomRefused,     // creating the room was refused (the room key)
  Malformed,       // an answer or event of a shape that cannot be used
  NoProgress,      // a phase of the join passed its deadline (the room, ICE, DTLS)
  AddressChanged,  // an address the call's media gathered on is gone: it cannot carry on
};

struct JanusOutcome {
  platform::ConnectionState state;
  platform::ConnectionChangedReason reason;
  std::optional<int> error;  // didOccurError's code, when one is raised
  bool retry;                // whether reconnecting can help
};

// `code`: the plugin's or the core's error code, for those kinds; ignored otherwise. `joined`:
// whether the room had confirmed the join before.
JanusOutcome outcomeOf(JanusFailure failure, int code, bool joined);

// What the engine knows of its token: not a signed one (its expiry unknown), a signed one still
// good, or one whose expiry has passed.
enum class TokenState { Unsigned, Valid, Expired };

// outcomeOf() with what the token tells: once the token has expired, a refusal by the room or the
// core (489, 403) and a removal from the room (a kick) are the token's expiry (5 failed, reason 9,
// error 109 where one is raised); the core's 403 to a signed token still good is that token
// refused (reason 8, error 110), not the API secret.
JanusOutcome outcomeOf(JanusFailure failure, int code, bool joined, TokenState token);

// The wait before reconnection attempt `attempt` (0 first): exponential from 250 ms, capped at
// 8 s; `kReconnectAttempts` attempts before the engine gives up (state 5).
std::chrono::milliseconds reconnectDelay(int attempt);
inline constexpr int kReconnectAttempts = 6;

}  // namespace engine
