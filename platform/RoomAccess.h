#pragma once
// Who may do what in a channel's room, as an app's server and the engine agree on it, below both
// so that the engine and the reference server (tools/brevora-rooms) share one copy; docs/server.md
// is the contract in prose:
// - a channel's room id comes from the app ID and the channel alone, so that every client of the
//   channel and the server meet in it without asking anybody;
// - a room's secret (edit, kick, destroy, its allowed list) is made from the AudioBridge admin key,
//   so whoever holds the key, and only they, can administer every room without keeping a list;
// - a token is one Janus signed token ("EXPIRY,janus,DESCRIPTOR,...:SIGNATURE"): Janus's core
//   checks its signature and expiry on every request, and the same string on the room's allowed
//   list admits it to that room alone. Its expiry is in its first field, for the client to read.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace platform::rooms {

// The room id of a channel: the same pair always the same id, different pairs (as far as a 53-bit
// hash tells) never. Below 2^53, so JSON carries it exactly; never 0.
std::uint64_t roomOf(std::string_view appId, std::string_view channel);

// Packets of 20 ms the AudioBridge queues from each participant before it mixes them, in every
// room made for Brevora: enough to ride out a late packet, and every one of them is 20 ms of
// mouth-to-ear. None gives silence.
inline constexpr int kRoomPrebuffering = 2;

// HMAC-SHA256(adminKey, "brevora room secret\n" + the room id in decimal), in lower-case hex.
std::string roomSecret(std::string_view adminKey, std::uint64_t room);

// When `token` expires, in Unix seconds, if it has the form of a signed token; none for any other
// text (a development token, say). Says nothing of whether the signature holds.
std::optional<std::int64_t> tokenExpiry(std::string_view token);

// The realm Janus's core checks, and the descriptor that lets a token attach to the AudioBridge.
inline constexpr std::string_view kTokenRealm = "janus";
inline constexpr std::string_view kAudioBridgeDescriptor = "janus.plugin.audiobridge";

struct SignedToken {
  std::int64_t expiresAt = 0;            // Unix seconds; valid through that second
  std::vector<std::string> descriptors;  // after the realm
  std::optional<std::string> value(std::string_view name) const;  // of "name=value"
};

// A token Janus's core accepts until `expiresAt` when its token_auth_secret is `secret`:
// "EXPIRY,janus,DESCRIPTORS:base64(HMAC-SHA1(secret, EXPIRY,janus,DESCRIPTORS))". Descriptors
// must hold neither ',' nor ':' (throws std::invalid_argument otherwise).
std::string signToken(std::string_view secret, std::int64_t expiresAt,
                      const std::vector<std::string>& descriptors);

// The token's content when `secret` signed it; none for anything else. Its expiry is not checked.
std::optional<SignedToken> verifyToken(std::string_view secret, std::string_view token);

// Unpadded base64url: text of any bytes as a descriptor value (no ',', ':' or '=').
std::string base64Url(std::string_view bytes);
std::optional<std::string> fromBase64Url(std::string_view text);

}  // namespace platform::rooms
