#pragma once
// What the room service keeps and does: a channel's room on every Janus server of its list, made
// on demand with the parameters Brevora expects and a secret only the service knows; tokens for
// one user in one room, admitted to the room's allowed list and barred again when they expire or
// are revoked, and the participants left without a token removed. docs/server.md is this in
// prose. Lives on one thread; every call blocks on the servers.
#include <cstdint>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "tools/brevora-rooms/JanusAdmin.h"

namespace rooms {

inline constexpr std::int64_t kDefaultTtlSeconds = 3600;
inline constexpr std::int64_t kLongestTtlSeconds = 86400;

struct Settings {
  std::vector<JanusAccess> servers;
  std::string adminKey;  // the AudioBridge admin key of every server; never logged
  std::string tokenSecret;
  std::int64_t defaultTtl = kDefaultTtlSeconds;
  // Unix seconds now; the real clock unless a test says otherwise.
  std::function<std::int64_t()> now;
  // One line for the service's log (never a token, key or secret).
  std::function<void(const std::string&)> log;
};

// An HTTP status and the JSON body that goes with it.
struct Outcome {
  unsigned status = 200;
  nlohmann::json body = nlohmann::json::object();
};

class Rooms {
 public:
  explicit Rooms(Settings settings);

  // A fresh token for `user` in `room`, valid `ttl` seconds (the default when none): 200
  // {"token", "expiresAt", "room"}; 502 when no server took it.
  Outcome issue(std::uint64_t room, const std::string& user, std::optional<std::int64_t> ttl);
  // A fresh token for the room and user of `token`, which must be one of ours, neither expired
  // nor revoked (403 for a token that is not ours, 410 for one that is no longer good).
  Outcome renew(const std::string& token, std::optional<std::int64_t> ttl);
  // Bars every token of `user` in `room` and removes their participants: 200 {"revoked",
  // "removed"}.
  Outcome revoke(std::uint64_t room, const std::string& user);
  // Bars the tokens that expired and removes the participants left without a good one.
  void sweep();

 private:
  struct Grant {
    std::string token;
    std::int64_t expiresAt = 0;
  };
  std::optional<std::string> ensureRoom(JanusAdmin& janus, std::uint64_t room);
  // On every server: bars `tokens` in `room`, then removes the participants shown as `user`
  // when `remove`. The number of participants removed.
  int bar(std::uint64_t room, const std::vector<std::string>& tokens, const std::string& user,
          bool remove);

  Settings settings_;
  // room -> user -> the user's tokens that are still good
  std::map<std::uint64_t, std::map<std::string, std::vector<Grant>>> grants_;
  std::map<std::string, std::int64_t> revoked_;  // token -> when it would have expired
};

}  // namespace rooms
