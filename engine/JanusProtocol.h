#pragma once
// The Janus API as the engine speaks it, apart from any network or media: the text of every
// request it makes, and the checked reading of every answer and event it takes in. Nothing a
// server sends is used before its shape has been checked here: a member of the wrong type is a
// malformed answer (a failed attempt), never an exception out of a callback.
#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace engine::janus {

using nlohmann::json;

// The largest answer or event taken in, and the deepest nesting: an SDP with many candidates is
// a few kilobytes and Janus nests four levels; the limits are there for servers that misbehave.
inline constexpr std::size_t kLargestBody = 4 * 1024 * 1024;
inline constexpr std::size_t kDeepestNesting = 64;

// Parses one answer or event (an HTTP body, a WebSocket message). None, with `why`, for text that
// is too large, nests too deep or is not JSON.
std::optional<json> parseBody(std::string_view text, std::string* why = nullptr);

// A Janus id (session, handle, participant): a positive integer; 0 for anything else (absent,
// another type, negative, a fraction).
std::uint64_t idOf(const json& value);
// An error code: an integer within int's range; none for anything else (1e300, 1.5, "485").
std::optional<int> codeOf(const json& value);

// ---- answers to requests ----

struct Reply {
  enum class Kind { Success, Ack, Error } kind = Kind::Error;
  std::uint64_t id = 0;            // "data.id" (a new session's or handle's), 0 when absent
  int errorCode = 0;               // for Error: the core's code (0 when it had none usable)
  std::optional<json> plugin;      // "plugindata.data", an object, when present
  std::optional<std::string> sdp;  // "jsep.sdp" of an answer, when present
};
// The request's own answer; none, with `why`, when it is not one of a usable shape.
std::optional<Reply> readReply(const json& body, std::string* why = nullptr);

// ---- events of a session ----

struct Participant {
  std::uint64_t id = 0;
  std::string display;
};

// What the AudioBridge says in an event's (or a reply's) "plugindata.data".
struct RoomNews {
  std::string what;                       // "joined", "event", "destroyed", "left", ...
  std::optional<int> errorCode;           // "error_code" (a refusal), when present
  bool errorCodeMalformed = false;        // "error_code" present but no usable code
  std::uint64_t you = 0;                  // "id" of "joined": our own participant id
  std::vector<Participant> participants;  // "participants" of "joined" or "event"
  std::uint64_t leaving = 0;              // "leaving"
  std::uint64_t kicked = 0;               // "kicked"
  bool kickedAll = false;                 // "kicked_all"
};
// None, with `why`, when it is not of a usable shape.
std::optional<RoomNews> readRoomNews(const json& data, std::string* why = nullptr);

struct Event {
  enum class Kind {
    Plugin,    // "event": the AudioBridge speaks
    HangUp,    // "hangup": the server ended the peer connection
    WebRtcUp,  // "webrtcup"
    Media,     // "media"
    Error,     // "error"
    Timeout,   // "timeout": the server timed our session out
    Detached,  // "detached"
    Other,     // anything else ("ack", "slowlink", "trickle", ...): ignored
  } kind = Kind::Other;
  std::uint64_t sender = 0;  // the handle it concerns, 0 when none
  int errorCode = 0;         // for Error
  std::optional<RoomNews> room;
  std::optional<std::string> answerSdp;  // "jsep" of type "answer"
};
// None, with `why`, when it is not of a usable shape.
std::optional<Event> readEvent(const json& body, std::string* why = nullptr);

// ---- requests (without "transaction" and the API secret, which the transport adds) ----

json createSession();
json attachAudioBridge();
json keepAlive();
json destroySession();
json detachHandle();
json joinRoom(std::uint64_t room, const std::string& display, const std::string& token,
              const std::string& offerSdp, int expectedLoss = 0);
// The loss (0..20 %) the room's encoder should expect on our stream: it sends FEC for it.
json expectLoss(int percent);
// A new offer (an ICE restart) on a joined handle.
json reconfigure(const std::string& offerSdp);
json trickle(unsigned mline, const std::string& candidate);
json trickleCompleted();
json leaveRoom();
// A private room of 48 kHz Opus admitting `token` (none: anyone who knows the room).
json createRoom(std::uint64_t room, const std::string& adminKey, const std::string& token,
                int prebuffering);
// Adds `token` to the room's allowed ones, with the room's secret made from the admin key.
json allowToken(std::uint64_t room, const std::string& adminKey, const std::string& token);

}  // namespace engine::janus
