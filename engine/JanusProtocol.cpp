/*
 * Turns server text into checked values and builds the JSON of the requests, keeping no state
 * between calls. Text passes parseBody() first; the resulting JSON then goes to readReply() for a
 * request's answer or to readEvent() for a session's event. Both read the plugin's data and the
 * SDP through the same two helpers, and readEvent() passes the plugin's data on to readRoomNews().
 * A failed reading returns nothing and leaves its reason in `why`, which may be null. In the
 * requests, what is meant for the AudioBridge sits under "body", what is meant for Janus itself at
 * the top.
 */
#include "engine/JanusProtocol.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "platform/RoomAccess.h"

namespace engine::janus {

namespace {

// Thrown from the parser callback at the first level too many; nlohmann's parser keeps its state
// on the heap, so unwinding through it is clean.
struct TooDeep {};

void tell(std::string* why, std::string text) {
  if (why != nullptr) *why = std::move(text);
}

// The member `key` of `object` when it is present; null otherwise (never throws).
const json* member(const json& object, const char* key) {
  if (!object.is_object()) return nullptr;
  const auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

// Points into `object`, so it is good only as long as that lives. Absent and wrongly typed look
// the same; the caller decides whether that is an error, as for "janus", or passes, as for
// "display".
const std::string* stringMember(const json& object, const char* key) {
  const json* value = member(object, key);
  return value != nullptr && value->is_string() ? &value->get_ref<const std::string&>() : nullptr;
}

// "plugindata.data": absent is fine, anything but an object holding an object is malformed.
bool pluginData(const json& body, std::optional<json>& out, std::string* why) {
  // A "plugindata" of null counts as present, and so as malformed, because member() finds it and
  // it holds no "data".
  const json* plugin = member(body, "plugindata");
  if (plugin == nullptr) return true;
  const json* data = member(*plugin, "data");
  if (data == nullptr || !data->is_object()) {
    tell(why, "plugindata without a data object");
    return false;
  }
  out = *data;
  return true;
}

// "jsep": absent is fine; otherwise an object with a string type and, for an answer, an SDP.
bool answerSdp(const json& body, std::optional<std::string>& out, std::string* why) {
  const json* jsep = member(body, "jsep");
  if (jsep == nullptr) return true;
  const std::string* type = stringMember(*jsep, "type");
  if (type == nullptr) {
    tell(why, "jsep without a type");
    return false;
  }
  // Another type, such as an offer, is accepted and ignored: `out` stays empty and the message
  // remains usable.
  if (*type != "answer") return true;
  const std::string* sdp = stringMember(*jsep, "sdp");
  if (sdp == nullptr) {
    tell(why, "jsep answer without an SDP");
    return false;
  }
  out = *sdp;
  return true;
}

}  // namespace

// The size is checked before parsing, so an oversized text costs no parsing at all.
std::optional<json> parseBody(std::string_view text, std::string* why) {
  if (text.size() > kLargestBody) {
    tell(why, "an answer larger than " + std::to_string(kLargestBody) + " bytes");
    return std::nullopt;
  }
  // The parser gives the outermost container depth 0, so 64 nested arrays pass and the 65th, at
  // depth 64, throws. Returning false instead would only discard that value and let the parser
  // read on.
  const auto callback = [](int depth, json::parse_event_t event, json&) {
    if ((event == json::parse_event_t::object_start || event == json::parse_event_t::array_start) &&
        static_cast<std::size_t>(depth) + 1 > kDeepestNesting) {
      throw TooDeep{};
    }
    return true;
  };
  try {
    // Without exceptions a syntax error gives a discarded value, so TooDeep needs a catch of its
    // own below.
    json body = json::parse(text, callback, /*allow_exceptions=*/false);
    if (body.is_discarded()) {
      tell(why, "not a JSON answer");
      return std::nullopt;
    }
    return body;
  } catch (const TooDeep&) {
    tell(why, "an answer nesting deeper than " + std::to_string(kDeepestNesting) + " levels");
    return std::nullopt;
  }
}

// Unsigned is asked first because is_number_integer() is true for it too: an id above int64's
// largest would otherwise turn negative and be lost. So 7 gives 7, while -3, 7.0 and "7" give 0.
std::uint64_t idOf(const json& value) {
  if (value.is_number_unsigned()) return value.get<std::uint64_t>();
  if (value.is_number_integer()) {
    const auto n = value.get<std::int64_t>();
    return n > 0 ? static_cast<std::uint64_t>(n) : 0;
  }
  return 0;
}

// Each number type is compared in its own range before the cast: 3000000000 gives none instead of
// wrapping to a negative code, and -1 stays -1.
std::optional<int> codeOf(const json& value) {
  if (value.is_number_unsigned()) {
    const auto n = value.get<std::uint64_t>();
    if (n > static_cast<std::uint64_t>(std::numeric_limits<int>::max())) return std::nullopt;
    return static_cast<int>(n);
  }
  if (value.is_number_integer()) {
    const auto n = value.get<std::int64_t>();
    if (n < std::numeric_limits<int>::min() || n > std::numeric_limits<int>::max()) {
      return std::nullopt;
    }
    return static_cast<int>(n);
  }
  if (value.is_number_float()) {
    // A whole number written as one ("485.0") is that number; a fraction, an infinity or a
    // value past int's range has no code.
    const double d = value.get<double>();
    // The range must be checked before the cast, since converting a double that int cannot hold is
    // undefined. 1e300 is whole and finite and stops only here; 485.5 fails against its truncated
    // 485.
    if (!std::isfinite(d) || d != std::trunc(d) || d < std::numeric_limits<int>::min() ||
        d > std::numeric_limits<int>::max()) {
      return std::nullopt;
    }
    return static_cast<int>(d);
  }
  return std::nullopt;
}

std::optional<Reply> readReply(const json& body, std::string* why) {
  const std::string* kind = stringMember(body, "janus");
  if (kind == nullptr) {
    tell(why, "an answer without a \"janus\" string");
    return std::nullopt;
  }
  Reply reply;
  if (*kind == "success") {
    reply.kind = Reply::Kind::Success;
  } else if (*kind == "ack") {
    reply.kind = Reply::Kind::Ack;
  } else if (*kind == "error") {
    reply.kind = Reply::Kind::Error;
    const json* error = member(body, "error");
    const json* code = error != nullptr ? member(*error, "code") : nullptr;
    // An error without a usable code is still an error, with code 0, rather than a malformed
    // answer. It returns here, so the other members of an error are not looked at.
    reply.errorCode = code != nullptr ? codeOf(*code).value_or(0) : 0;
    return reply;
  } else {
    // The server's word goes into the reason cut to 32 bytes, so a huge one cannot fill it.
    tell(why, "an answer of kind \"" + kind->substr(0, 32) + "\"");
    return std::nullopt;
  }
  if (const json* data = member(body, "data")) {
    if (!data->is_object()) {
      tell(why, "an answer whose data is no object");
      return std::nullopt;
    }
    // A missing id and a bad one differ: "data" of {} passes with id 0, while an id of -4 or "5"
    // makes the whole answer malformed. A caller that needs an id still has to check for 0.
    if (const json* id = member(*data, "id")) {
      reply.id = idOf(*id);
      if (reply.id == 0) {
        tell(why, "an answer whose id is no positive integer");
        return std::nullopt;
      }
    }
  }
  // The second check is skipped when the first fails, so `why` keeps the first reason.
  if (!pluginData(body, reply.plugin, why) || !answerSdp(body, reply.sdp, why)) {
    return std::nullopt;
  }
  return reply;
}

// Strict about the participants, lenient about the rest: a wrongly typed "audiobridge" leaves
// `what` empty, and an unusable id reads as 0.
std::optional<RoomNews> readRoomNews(const json& data, std::string* why) {
  if (!data.is_object()) {
    tell(why, "plugin data that is no object");
    return std::nullopt;
  }
  RoomNews news;
  if (const std::string* what = stringMember(data, "audiobridge")) news.what = *what;
  if (const json* code = member(data, "error_code")) {
    news.errorCode = codeOf(*code);
    // Keeps a refusal visible when its code cannot be read: an "error_code" of "485" leaves
    // `errorCode` empty but sets this, which tells it from news without any error.
    news.errorCodeMalformed = !news.errorCode;
  }
  if (const json* id = member(data, "id")) news.you = idOf(*id);
  if (const json* list = member(data, "participants")) {
    if (!list->is_array()) {
      tell(why, "participants that are no list");
      return std::nullopt;
    }
    for (const json& one : *list) {
      const json* id = member(one, "id");
      Participant p;
      p.id = id != nullptr ? idOf(*id) : 0;
      // One bad entry voids the whole news, so a caller never gets a list with members silently
      // missing. An empty list is fine.
      if (p.id == 0) {
        tell(why, "a participant without a usable id");
        return std::nullopt;
      }
      if (const std::string* display = stringMember(one, "display")) p.display = *display;
      news.participants.push_back(std::move(p));
    }
  }
  if (const json* leaving = member(data, "leaving")) news.leaving = idOf(*leaving);
  if (const json* kicked = member(data, "kicked")) news.kicked = idOf(*kicked);
  // Only presence counts; even a value of false sets it.
  news.kickedAll = member(data, "kicked_all") != nullptr;
  return news;
}

// An unknown kind is no failure: it returns as Other, with its sender filled in. Only a missing
// "janus" string or a malformed "event" gives none.
std::optional<Event> readEvent(const json& body, std::string* why) {
  const std::string* kind = stringMember(body, "janus");
  if (kind == nullptr) {
    tell(why, "an event without a \"janus\" string");
    return std::nullopt;
  }
  Event event;
  if (const json* sender = member(body, "sender")) event.sender = idOf(*sender);
  if (*kind == "event") {
    event.kind = Event::Kind::Plugin;
    std::optional<json> data;
    if (!pluginData(body, data, why) || !answerSdp(body, event.answerSdp, why)) {
      return std::nullopt;
    }
    // An event without plugin data leaves `room` empty and is valid; data of a bad shape fails the
    // event, with the reason readRoomNews() has already given.
    if (data) {
      event.room = readRoomNews(*data, why);
      if (!event.room) return std::nullopt;
    }
  } else if (*kind == "hangup") {
    event.kind = Event::Kind::HangUp;
  } else if (*kind == "webrtcup") {
    event.kind = Event::Kind::WebRtcUp;
  } else if (*kind == "media") {
    event.kind = Event::Kind::Media;
  } else if (*kind == "timeout") {
    event.kind = Event::Kind::Timeout;
  } else if (*kind == "detached") {
    event.kind = Event::Kind::Detached;
  } else if (*kind == "error") {
    event.kind = Event::Kind::Error;
    const json* error = member(body, "error");
    const json* code = error != nullptr ? member(*error, "code") : nullptr;
    event.errorCode = code != nullptr ? codeOf(*code).value_or(0) : 0;
  }
  return event;
}

// None of these requests names its session or handle; the transport is given those beside the
// body, and JanusHttp puts them into the path.
json createSession() {
  return {{"janus", "create"}};
}

json attachAudioBridge() {
  return {{"janus", "attach"}, {"plugin", "janus.plugin.audiobridge"}};
}

json keepAlive() {
  return {{"janus", "keepalive"}};
}

json destroySession() {
  return {{"janus", "destroy"}};
}

json detachHandle() {
  return {{"janus", "detach"}};
}

// The token here sits inside "body" and is the room's, apart from the one the transport adds at
// the top for Janus itself. The loss is clamped, so 35 is sent as 20 and -3 as 0. With "trickle"
// set the offer need not hold its candidates: they follow through trickle(), ended by
// trickleCompleted().
json joinRoom(std::uint64_t room, const std::string& display, const std::string& token,
              const std::string& offerSdp, int expectedLoss) {
  json body = {{"request", "join"},  {"room", room},
               {"display", display}, {"codec", "opus"},
               {"muted", false},     {"expected_loss", std::clamp(expectedLoss, 0, 20)}};
  if (!token.empty()) body["token"] = token;
  return {{"janus", "message"},
          {"body", std::move(body)},
          {"jsep", {{"type", "offer"}, {"sdp", offerSdp}, {"trickle", true}}}};
}

// Carries no offer, so the loss can change during a call without negotiating the media again.
json expectLoss(int percent) {
  return {{"janus", "message"},
          {"body", {{"request", "configure"}, {"expected_loss", std::clamp(percent, 0, 20)}}}};
}

// Names neither room nor token, since the handle has already joined; its candidates trickle anew
// as after joinRoom().
json reconfigure(const std::string& offerSdp) {
  return {{"janus", "message"},
          {"body", {{"request", "configure"}}},
          {"jsep", {{"type", "offer"}, {"sdp", offerSdp}, {"trickle", true}}}};
}

// `mline` is the index, from 0, of the SDP media section the candidate belongs to.
json trickle(unsigned mline, const std::string& candidate) {
  return {{"janus", "trickle"},
          {"candidate", {{"sdpMLineIndex", mline}, {"candidate", candidate}}}};
}

// Takes the place of a candidate and tells Janus that none will follow for this offer.
json trickleCompleted() {
  return {{"janus", "trickle"}, {"candidate", {{"completed", true}}}};
}

json leaveRoom() {
  return {{"janus", "message"}, {"body", {{"request", "leave"}}}};
}

// Not permanent, so Janus does not save the room to its configuration and a restarted server has
// to be asked for it again. The "allowed" list is sent only with a token; an empty string in it
// would be a token like another.
json createRoom(std::uint64_t room, const std::string& adminKey, const std::string& token,
                int prebuffering) {
  // The room's secret comes from the key: only a holder of the key can edit, kick in or
  // destroy the room, or change who may join it.
  json body = {{"request", "create"},
               {"room", room},
               {"admin_key", adminKey},
               {"secret", platform::rooms::roomSecret(adminKey, room)},
               {"is_private", true},
               {"sampling_rate", 48000},
               {"default_prebuffering", prebuffering},
               {"permanent", false}};
  if (!token.empty()) body["allowed"] = json::array({token});
  return {{"janus", "message"}, {"body", std::move(body)}};
}

// Works out the secret again from the key and the room number, so it fits a room made by
// createRoom() with the same key, and nothing has to be remembered between the two. "add" leaves
// the tokens already allowed in place.
json allowToken(std::uint64_t room, const std::string& adminKey, const std::string& token) {
  return {{"janus", "message"},
          {"body",
           {{"request", "allowed"},
            {"room", room},
            {"secret", platform::rooms::roomSecret(adminKey, room)},
            {"action", "add"},
            {"allowed", json::array({token})}}}};
}

}  // namespace engine::janus
