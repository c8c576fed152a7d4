/*
 * Derives a channel's room id and a room's secret, and makes, parses and checks signed tokens. Ids
 * and secrets are computed from their inputs alone, so nothing is stored and equal inputs agree
 * everywhere. Signing and verifying meet in one text format: partsOf checks the form and splits
 * it, and verifyToken then recomputes the signature over the same payload text. The base64url pair
 * carries arbitrary bytes inside a descriptor, where the format's separators may not appear.
 */
#include "platform/RoomAccess.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <stdexcept>

#include "platform/Digest.h"

namespace platform::rooms {

namespace {

std::string hmac(const EVP_MD* digest, std::string_view key, std::string_view data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (HMAC(digest, key.data(), static_cast<int>(key.size()),
           reinterpret_cast<const unsigned char*>(data.data()), data.size(), out,
           &length) == nullptr) {
    // Only an unusable crypto library gets here; there is no sound value to return.
    throw std::runtime_error("HMAC failed");
  }
  // The result is raw bytes, possibly with NULs, so the length is passed explicitly: 20 for SHA-1,
  // 32 for SHA-256.
  return std::string(reinterpret_cast<const char*>(out), length);
}

std::string base64(std::string_view bytes) {
  // EVP_EncodeBlock also writes a closing NUL, hence the extra byte: 20 bytes of input need 28
  // characters and so 29 here. The resize below drops it.
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  const int length = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                     reinterpret_cast<const unsigned char*>(bytes.data()),
                                     static_cast<int>(bytes.size()));
  out.resize(static_cast<std::size_t>(length));
  return out;
}

// Empty parts are kept: "a,,b" gives three parts and an empty text gives one, so the result is
// never empty.
std::vector<std::string_view> split(std::string_view text, char separator) {
  std::vector<std::string_view> parts;
  for (;;) {
    const auto at = text.find(separator);
    parts.push_back(text.substr(0, at));
    if (at == std::string_view::npos) return parts;
    text.remove_prefix(at + 1);
  }
}

// The signed part and the signature, with the signed part's fields, when `token` has the form.
struct Parts {
  // The views point into the token given to partsOf and must not outlive it.
  std::string_view payload;
  std::string_view signature;
  std::int64_t expiresAt = 0;
  std::vector<std::string_view> fields;  // expiry, realm, descriptors
};

std::optional<Parts> partsOf(std::string_view token) {
  const auto colon = token.find(':');
  if (colon == std::string_view::npos || token.find(':', colon + 1) != std::string_view::npos) {
    return std::nullopt;
  }
  Parts parts;
  parts.payload = token.substr(0, colon);
  parts.signature = token.substr(colon + 1);
  parts.fields = split(parts.payload, ',');
  if (parts.fields.size() < 2 || parts.fields[1] != kTokenRealm || parts.signature.empty()) {
    return std::nullopt;
  }
  const std::string_view expiry = parts.fields[0];
  // Janus reads it with strtoll: 18 digits keep clear of its overflow.
  if (expiry.empty() || expiry.size() > 18 ||
      expiry.find_first_not_of("0123456789") != std::string_view::npos) {
    return std::nullopt;
  }
  // Cannot overflow: at most 18 digits stay below 10^18, and the type holds about 9.2 * 10^18.
  for (char c : expiry) parts.expiresAt = parts.expiresAt * 10 + (c - '0');
  return parts;
}

}  // namespace

std::uint64_t roomOf(std::string_view appId, std::string_view channel) {
  // Length-prefixed, so that no two (appId, channel) pairs give the same text.
  const std::string text =
      "room\n" + std::to_string(appId.size()) + ":" + std::string(appId) + std::string(channel);
  const auto digest = sha256(text);
  std::uint64_t value = 0;
  // Takes the first eight digest bytes with the most significant first, so the id does not depend
  // on the machine's byte order.
  for (int i = 0; i < 8; ++i) value = (value << 8) | digest[static_cast<std::size_t>(i)];
  constexpr std::uint64_t kJsonExact = (std::uint64_t{1} << 53) - 1;
  value &= kJsonExact;
  return value == 0 ? 1 : value;
}

std::string roomSecret(std::string_view adminKey, std::uint64_t room) {
  static constexpr char kDigits[] = "0123456789abcdef";
  const std::string mac =
      hmac(EVP_sha256(), adminKey, "brevora room secret\n" + std::to_string(room));
  std::string out;
  // The bytes must be read as unsigned: a negative char would give a negative index into kDigits.
  // 0xAF becomes "af".
  for (unsigned char b : mac) {
    out += kDigits[b >> 4];
    out += kDigits[b & 15];
  }
  return out;
}

std::optional<std::int64_t> tokenExpiry(std::string_view token) {
  const auto parts = partsOf(token);
  if (!parts) return std::nullopt;
  return parts->expiresAt;
}

std::optional<std::string> SignedToken::value(std::string_view name) const {
  for (const auto& descriptor : descriptors) {
    // The '=' must follow the name directly, so "room" does not match "rooms=5". The first match
    // wins, and "room=" gives an empty string, not none.
    if (descriptor.size() > name.size() && descriptor.compare(0, name.size(), name) == 0 &&
        descriptor[name.size()] == '=') {
      return descriptor.substr(name.size() + 1);
    }
  }
  return std::nullopt;
}

std::string signToken(std::string_view secret, std::int64_t expiresAt,
                      const std::vector<std::string>& descriptors) {
  // A minus sign would also fail the digits-only test in partsOf.
  if (expiresAt < 0) throw std::invalid_argument("a token cannot expire before 1970");
  std::string payload = std::to_string(expiresAt) + "," + std::string(kTokenRealm);
  for (const auto& descriptor : descriptors) {
    // A ',' would split the descriptor into two fields when the token is read, and a ':' would end
    // the payload early.
    if (descriptor.empty() || descriptor.find_first_of(",:") != std::string::npos) {
      throw std::invalid_argument("a token's descriptor holds ',' or ':' or is empty");
    }
    payload += "," + descriptor;
  }
  return payload + ":" + base64(hmac(EVP_sha1(), secret, payload));
}

std::optional<SignedToken> verifyToken(std::string_view secret, std::string_view token) {
  const auto parts = partsOf(token);
  if (!parts) return std::nullopt;
  const std::string expected = base64(hmac(EVP_sha1(), secret, parts->payload));
  // The sizes are compared first because CRYPTO_memcmp reads the same number of bytes from both
  // sides. Its running time does not tell where the texts differ.
  if (expected.size() != parts->signature.size() ||
      CRYPTO_memcmp(expected.data(), parts->signature.data(), expected.size()) != 0) {
    return std::nullopt;
  }
  SignedToken out;
  out.expiresAt = parts->expiresAt;
  // Fields 0 and 1 are the expiry and the realm, which partsOf has checked. The rest are copied,
  // so the result does not depend on the token's storage.
  for (std::size_t i = 2; i < parts->fields.size(); ++i) {
    out.descriptors.emplace_back(parts->fields[i]);
  }
  return out;
}

std::string base64Url(std::string_view bytes) {
  std::string text = base64(bytes);
  while (!text.empty() && text.back() == '=') text.pop_back();
  for (auto& c : text) {
    if (c == '+') c = '-';
    if (c == '/') c = '_';
  }
  return text;
}

std::optional<std::string> fromBase64Url(std::string_view text) {
  // One character left over after groups of four holds 6 bits, too few for a byte.
  if (text.size() % 4 == 1) return std::nullopt;
  std::string padded(text);
  for (auto& c : padded) {
    if (c == '-') {
      c = '+';
    } else if (c == '_') {
      c = '/';
    } else if (c == '+' || c == '/' || c == '=') {
      return std::nullopt;
    }
  }
  // Two characters left over need two '=', three need one. EVP_DecodeBlock counts padding as zero
  // bytes, so it is subtracted again: "QQ" becomes "QQ==", decodes to 3 bytes, and 1 remains.
  const std::size_t padding = (4 - padded.size() % 4) % 4;
  padded.append(padding, '=');
  std::string out(padded.size() / 4 * 3, '\0');
  const int length = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                     reinterpret_cast<const unsigned char*>(padded.data()),
                                     static_cast<int>(padded.size()));
  if (length < 0 || static_cast<std::size_t>(length) < padding) return std::nullopt;
  out.resize(static_cast<std::size_t>(length) - padding);
  // Only the canonical spelling: the same bytes always give the same descriptor.
  if (base64Url(out) != text) return std::nullopt;
  // "QR" does not get here: it decodes to the same byte as "QQ", which is how that byte is encoded
  // again.
  return out;
}

}  // namespace platform::rooms
