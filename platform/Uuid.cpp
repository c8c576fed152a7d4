/*
 * Generates, parses and prints UUIDs with libuuid, copying between its raw array and the bytes the
 * class holds.
 */
#include "platform/Uuid.h"

#include <uuid/uuid.h>

namespace platform {

Uuid Uuid::random() {
  uuid_t raw;
  uuid_generate_random(raw);
  Bytes bytes;
  std::copy(std::begin(raw), std::end(raw), bytes.begin());
  return Uuid(bytes);
}

std::optional<Uuid> Uuid::parse(std::string_view text) {
  // uuid_parse needs a terminated string of exactly 36 characters.
  if (text.size() != 36) return std::nullopt;
  std::string copy(text);
  uuid_t raw;
  // A nonzero result means malformed text, such as a misplaced hyphen, and yields no value.
  if (uuid_parse(copy.c_str(), raw) != 0) return std::nullopt;
  Bytes bytes;
  std::copy(std::begin(raw), std::end(raw), bytes.begin());
  return Uuid(bytes);
}

std::string Uuid::uuidString() const {
  uuid_t raw;
  std::copy(bytes_.begin(), bytes_.end(), std::begin(raw));
  // Room for 36 characters and the terminating zero.
  char text[37];
  uuid_unparse_upper(raw, text);
  return std::string(text, 36);
}

}  // namespace platform
