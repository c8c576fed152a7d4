#pragma once
// What a Janus answer means to the voice session: the connection state and reason to report, the
// error to raise, and whether reconnecting can help. docs/janus-answers.md is this table in prose.
#include <chrono>
#include <optional>

#include "platform/VoiceEngine.h"

namespace engine {

enum class JanusFailure {
  AudioBridgeError,  // a plugin error code (480-494)
  CoreError,         // a core error code (458: no such session, ...)
  IceFailed,
  DtlsFailed,
  HangUp,       // the server hung up the peer connection
  Transport,    // the event poll or socket failed
  NoMedia,      // no packet for a second
  Kicked,       // the room removed us
  RoomRefused,  // creating the room was refused (the room key)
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

// The wait before reconnection attempt `attempt` (0 first): exponential from 250 ms, capped at
// 8 s; `kReconnectAttempts` attempts before the engine gives up (state 5).
std::chrono::milliseconds reconnectDelay(int attempt);
inline constexpr int kReconnectAttempts = 6;

}  // namespace engine
