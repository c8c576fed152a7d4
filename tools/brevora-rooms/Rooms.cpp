/*
 * Turns requests for a user's place in a room into AudioBridge requests, sent in turn to each
 * configured server through a JanusAdmin that lives for one loop pass. issue() makes or claims the
 * room, then admits a signed token and records it in grants_; renew() checks a token and hands
 * over to issue(). revoke() and sweep() take tokens out of grants_ and pass them to bar(), which
 * undoes the admission and kicks participants. grants_ and revoked_ are held in memory without a
 * lock, so calls must not overlap. Room secrets are derived again from the admin key whenever
 * needed.
 */
#include "tools/brevora-rooms/Rooms.h"

#include <glib.h>
#include <openssl/rand.h>

#include <algorithm>
#include <stdexcept>

#include "platform/RoomAccess.h"

namespace rooms {

namespace {

using nlohmann::json;

// The AudioBridge's error codes the service tells apart.
constexpr int kRoomExists = 486;
constexpr int kUnauthorized = 489;

// issue() writes these names into a token and renew() looks them up again. If one changes, tokens
// already handed out can no longer be renewed and get 403.
constexpr const char* kRoomDescriptor = "brevora-room";
constexpr const char* kUserDescriptor = "brevora-user";
constexpr const char* kNonceDescriptor = "brevora-nonce";

// Gives 32 hex digits from 16 random bytes, high half first: the byte 0x3f becomes "3f". It keeps
// two tokens for the same user, room and second apart, which matters because revoked_ is keyed by
// the token text: an identical new token would count as revoked.
std::string nonce() {
  unsigned char bytes[16];
  if (RAND_bytes(bytes, sizeof bytes) != 1) throw std::runtime_error("no random numbers");
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char b : bytes) {
    out += kDigits[b >> 4];
    out += kDigits[b & 15];
  }
  return out;
}

Outcome failed(unsigned status, const std::string& why) {
  return {status, {{"error", why}}};
}

// Covers both kinds of failure: no answer from the plugin gives the transport's reason, an answer
// gives the plugin's code and text. Callers use it only after finding one of the two.
std::string refusal(const JanusAdmin::Answer& answer) {
  if (!answer.ok) return answer.failure;
  return "error " + std::to_string(answer.errorCode()) + " (" +
         answer.data.value("error", std::string()) + ")";
}

}  // namespace

Rooms::Rooms(Settings settings) : settings_(std::move(settings)) {
  // g_get_real_time() counts microseconds, so the division gives the Unix seconds that expiresAt
  // is measured in. Filling both callbacks here lets the other methods call them without a check.
  if (!settings_.now) settings_.now = [] { return g_get_real_time() / G_USEC_PER_SEC; };
  if (!settings_.log) settings_.log = [](const std::string&) {};
}

// Returns nothing when the room is ready for tokens, otherwise the reason. It runs before each
// admission, so a room that a server has lost is made again by the next issue().
std::optional<std::string> Rooms::ensureRoom(JanusAdmin& janus, std::uint64_t room) {
  // Derived from the admin key and room number, not stored, so issue() and bar() arrive at the
  // same secret on their own. A different admin key would no longer match rooms made earlier.
  const std::string secret = platform::rooms::roomSecret(settings_.adminKey, room);
  const auto created =
      janus.audioBridge({{"request", "create"},
                         {"room", room},
                         {"admin_key", settings_.adminKey},
                         {"secret", secret},
                         {"is_private", true},
                         {"sampling_rate", 48000},
                         {"default_prebuffering", platform::rooms::kRoomPrebuffering},
                         {"permanent", false},
                         // Nobody joins until a token is admitted.
                         {"allowed", json::array()}});
  if (!created.ok) return created.failure;
  // A room made just now already has its secret and an empty allowed list, so the claiming steps
  // below are needed only for kRoomExists.
  if (created.errorCode() == 0) return std::nullopt;
  if (created.errorCode() == kUnauthorized) return "the server refused the admin key";
  if (created.errorCode() != kRoomExists) return "making the room failed: " + refusal(created);
  // There already: ours when it takes our secret. One made without a secret takes it now, and
  // one that let anybody in checks tokens from now on.
  const auto claimed = janus.audioBridge({{"request", "edit"},
                                          {"room", room},
                                          {"secret", secret},
                                          {"new_secret", secret},
                                          {"new_is_private", true}});
  // In reply to "edit" this code concerns the room's secret, while in reply to "create" above it
  // concerns the admin key, hence the two messages.
  if (claimed.ok && claimed.errorCode() == kUnauthorized) {
    return "room " + std::to_string(room) + " is there with a secret that is not ours";
  }
  if (!claimed.ok || claimed.errorCode() != 0)
    return "claiming the room failed: " + refusal(claimed);
  const auto checked = janus.audioBridge(
      {{"request", "allowed"}, {"room", room}, {"secret", secret}, {"action", "enable"}});
  if (!checked.ok || checked.errorCode() != 0) {
    return "turning on the room's token check failed: " + refusal(checked);
  }
  return std::nullopt;
}

Outcome Rooms::issue(std::uint64_t room, const std::string& user, std::optional<std::int64_t> ttl) {
  const std::int64_t lifetime = ttl.value_or(settings_.defaultTtl);
  // Fixed once before the loop, so every server gets the same token with the same expiry, however
  // long the requests take.
  const std::int64_t expiresAt = settings_.now() + lifetime;
  const std::string token = platform::rooms::signToken(
      settings_.tokenSecret, expiresAt,
      {std::string(platform::rooms::kAudioBridgeDescriptor),
       std::string(kRoomDescriptor) + "=" + std::to_string(room),
       std::string(kUserDescriptor) + "=" + platform::rooms::base64Url(user),
       std::string(kNonceDescriptor) + "=" + nonce()});
  const std::string secret = platform::rooms::roomSecret(settings_.adminKey, room);
  std::size_t admitted = 0;
  std::string missed;
  // A server that fails does not stop the others. With two servers and one failure the token is
  // still issued, and the failed one appears in the log line only; the 502 needs all of them to
  // fail.
  for (const auto& server : settings_.servers) {
    JanusAdmin janus(server);
    std::optional<std::string> why = ensureRoom(janus, room);
    if (!why) {
      const auto added = janus.audioBridge({{"request", "allowed"},
                                            {"room", room},
                                            {"secret", secret},
                                            {"action", "add"},
                                            {"allowed", json::array({token})}});
      if (!added.ok || added.errorCode() != 0)
        why = "admitting the token failed: " + refusal(added);
    }
    if (why) {
      missed += (missed.empty() ? "" : "; ") + server.url + ": " + *why;
    } else {
      ++admitted;
    }
  }
  if (admitted == 0) return failed(502, "no Janus server took the token: " + missed);
  // Recorded only after a server took it. From here sweep() and revoke() can find the token;
  // earlier tokens of the user stay beside it, so a renewal does not end the old one.
  grants_[room][user].push_back({token, expiresAt});
  settings_.log("token for " + user + " in room " + std::to_string(room) + ", good for " +
                std::to_string(lifetime) + " s" +
                (missed.empty() ? std::string() : "; not admitted on " + missed));
  return {200, {{"token", token}, {"expiresAt", expiresAt}, {"room", room}}};
}

Outcome Rooms::renew(const std::string& token, std::optional<std::int64_t> ttl) {
  const auto verified = platform::rooms::verifyToken(settings_.tokenSecret, token);
  const auto roomText = verified ? verified->value(kRoomDescriptor) : std::nullopt;
  const auto userText = verified ? verified->value(kUserDescriptor) : std::nullopt;
  const auto user = userText ? platform::rooms::fromBase64Url(*userText) : std::nullopt;
  // 0 stands for "no usable room". At most 16 digits are let through, so the largest value is
  // 9999999999999999, well within 64 bits, and stoull can neither overflow nor meet a sign or a
  // letter.
  std::uint64_t room = 0;
  if (roomText && !roomText->empty() && roomText->size() <= 16 &&
      roomText->find_first_not_of("0123456789") == std::string::npos) {
    room = std::stoull(*roomText);
  }
  if (!user || room == 0) return failed(403, "not a token of this service");
  // Janus takes a token through the second of its expiry.
  if (settings_.now() > verified->expiresAt) return failed(410, "the token has expired");
  // Must come after the expiry test: sweep() forgets a revoked token once it has expired, and from
  // then on the test above is what refuses it.
  if (revoked_.count(token) != 0) return failed(410, "the token was revoked");
  return issue(room, *user, ttl);
}

int Rooms::bar(std::uint64_t room, const std::vector<std::string>& tokens, const std::string& user,
               bool remove) {
  const std::string secret = platform::rooms::roomSecret(settings_.adminKey, room);
  int removed = 0;
  for (const auto& server : settings_.servers) {
    JanusAdmin janus(server);
    // revoke() may come with no tokens, for a user without a grant here; the request is then left
    // out but the participants are still removed.
    if (!tokens.empty()) {
      const auto barred = janus.audioBridge({{"request", "allowed"},
                                             {"room", room},
                                             {"secret", secret},
                                             {"action", "remove"},
                                             {"allowed", tokens}});
      // A failure is logged and the work goes on, so one server out of reach does not keep the
      // user in the room on the others.
      if (!barred.ok || barred.errorCode() != 0) {
        settings_.log("barring tokens in room " + std::to_string(room) + " on " + server.url +
                      " failed: " + refusal(barred));
      }
    }
    if (!remove) continue;
    // Participants are known to the room by the display name they joined with, which is the user
    // account the token was issued for (ghosts of an earlier session of theirs included).
    const auto listed = janus.audioBridge({{"request", "listparticipants"}, {"room", room}});
    if (!listed.ok || !listed.data.contains("participants")) continue;
    for (const auto& participant : listed.data["participants"]) {
      if (!participant.is_object() || participant.value("display", std::string()) != user ||
          !participant.contains("id")) {
        continue;
      }
      // Kicking comes after barring, so that whoever is removed cannot come straight back with the
      // same token.
      const auto kicked = janus.audioBridge(
          {{"request", "kick"}, {"room", room}, {"secret", secret}, {"id", participant["id"]}});
      // Counts participants, not users: one user present on two servers gives 2.
      if (kicked.ok && kicked.errorCode() == 0) ++removed;
    }
  }
  return removed;
}

Outcome Rooms::revoke(std::uint64_t room, const std::string& user) {
  std::vector<std::string> tokens;
  const auto inRoom = grants_.find(room);
  if (inRoom != grants_.end()) {
    const auto mine = inRoom->second.find(user);
    if (mine != inRoom->second.end()) {
      for (const auto& grant : mine->second) {
        tokens.push_back(grant.token);
        // Remembered so that renew() refuses it: its signature and expiry still hold, and barring
        // on the servers does not change that.
        revoked_[grant.token] = grant.expiresAt;
      }
      inRoom->second.erase(mine);
      if (inRoom->second.empty()) grants_.erase(inRoom);
    }
  }
  // Called even when no grant was found, with an empty token list, which still removes
  // participants shown under this name.
  const int removed = bar(room, tokens, user, true);
  settings_.log("revoked " + std::to_string(tokens.size()) + " token(s) of " + user + " in room " +
                std::to_string(room) + ", removed " + std::to_string(removed) + " participant(s)");
  return {200, {{"revoked", tokens.size()}, {"removed", removed}}};
}

void Rooms::sweep() {
  const std::int64_t now = settings_.now();
  std::erase_if(revoked_, [now](const auto& entry) { return now > entry.second; });
  for (auto room = grants_.begin(); room != grants_.end();) {
    for (auto user = room->second.begin(); user != room->second.end();) {
      std::vector<std::string> expired;
      std::erase_if(user->second, [&](const Grant& grant) {
        // Same boundary as renew(): with expiresAt 1000 the token is kept at 1000 and taken out at
        // 1001.
        if (now <= grant.expiresAt) return false;
        expired.push_back(grant.token);
        return true;
      });
      if (!expired.empty()) {
        // Participants are matched by user, not by token, so they are removed only when no grant
        // is left. Someone who renewed in time loses the old token but stays in the room.
        const bool none = user->second.empty();
        const int removed = bar(room->first, expired, user->first, none);
        settings_.log(std::to_string(expired.size()) + " token(s) of " + user->first + " in room " +
                      std::to_string(room->first) + " expired: barred, " +
                      (none ? "removed " + std::to_string(removed) + " participant(s)"
                            : "a newer token is still good"));
      }
      // Erasing from the map gives the next entry, so the walk goes on without touching the erased
      // one. It comes after bar() and the log, which still use the key. Empty users and rooms do
      // not stay behind.
      user = user->second.empty() ? room->second.erase(user) : std::next(user);
    }
    room = room->second.empty() ? grants_.erase(room) : std::next(room);
  }
}

}  // namespace rooms
