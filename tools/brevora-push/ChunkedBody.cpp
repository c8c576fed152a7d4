#include "tools/brevora-push/ChunkedBody.h"

namespace brevora_push {

namespace {

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The next line of `raw` from `at`, without its LF or CRLF; none when no line end follows.
std::optional<std::string_view> line(std::string_view raw, std::size_t& at) {
  const std::size_t end = raw.find('\n', at);
  if (end == std::string_view::npos) return std::nullopt;
  std::string_view text = raw.substr(at, end - at);
  if (!text.empty() && text.back() == '\r') text.remove_suffix(1);
  at = end + 1;
  return text;
}

// A chunk-size line: 1*HEXDIG, then nothing or (after optional blanks) ";" and extensions.
std::optional<std::size_t> chunkSize(std::string_view text, std::size_t limit) {
  std::size_t size = 0;
  std::size_t digits = 0;
  for (; digits < text.size(); ++digits) {
    const int value = hexValue(text[digits]);
    if (value < 0) break;
    size = size * 16 + static_cast<std::size_t>(value);
    if (size > limit) return std::nullopt;  // before it can overflow
  }
  if (digits == 0) return std::nullopt;
  std::size_t rest = digits;
  while (rest < text.size() && (text[rest] == ' ' || text[rest] == '\t')) ++rest;
  if (rest < text.size() && text[rest] != ';') return std::nullopt;
  if (rest == text.size() && rest != digits) return std::nullopt;  // blanks and no extension
  return size;
}

}  // namespace

std::optional<std::string> decodeChunked(std::string_view raw, std::size_t limit) {
  std::string body;
  std::size_t at = 0;
  for (;;) {
    const auto sizeLine = line(raw, at);
    if (!sizeLine) return std::nullopt;
    const auto size = chunkSize(*sizeLine, limit - body.size());
    if (!size) return std::nullopt;
    if (*size == 0) break;
    if (raw.size() - at < *size) return std::nullopt;
    body.append(raw.substr(at, *size));
    at += *size;
    const auto end = line(raw, at);
    if (!end || !end->empty()) return std::nullopt;
  }
  // libsoup reads one line after the last chunk (an empty one, or a trailer field): the body
  // ends there, and the request with it.
  const auto after = line(raw, at);
  if (!after) return std::nullopt;
  if (!after->empty()) {
    const std::size_t colon = after->find(':');
    if (colon == std::string_view::npos || colon == 0) return std::nullopt;
  }
  return body;
}

}  // namespace brevora_push
