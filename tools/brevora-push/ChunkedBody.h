#pragma once
// The framing of a chunked request body, checked strictly. libsoup decodes chunked bodies itself
// but takes any chunk-size line for a number (a size that does not parse reads as 0, the end of
// the body) and any line after a chunk's data for its end, so brevora-push checks the bytes it
// read against this before delivering what libsoup decoded.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace brevora_push {

// The body `raw` (the bytes after the request's header block) decodes to, when its framing is
// well formed: chunks of 1*HEXDIG size with optional extensions, each size line and each chunk's
// data ended by CRLF (or LF, as libsoup reads lines), then the last chunk "0" and the first line
// after it. None for anything else, a body that would decode to more than `limit` bytes or
// framing cut short included.
std::optional<std::string> decodeChunked(std::string_view raw, std::size_t limit);

}  // namespace brevora_push
