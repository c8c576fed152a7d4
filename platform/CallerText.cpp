/*
 * Turns arbitrary bytes into one bounded line of UTF-8: the input is decoded to code points,
 * filtered and collapsed, cut to length, and encoded again. Because the work is done on code
 * points, the limit counts these and not bytes, and a cut cannot split a sequence. Broken input is
 * replaced, not refused, so there is no failure result.
 */
#include "platform/CallerText.h"

#include <cstdint>
#include <vector>

namespace platform {

namespace {

constexpr char32_t kReplacement = 0xFFFD;

// Decodes UTF-8 strictly (no overlong forms, no surrogates, nothing past U+10FFFF); every byte
// that does not start a valid sequence decodes as U+FFFD on its own.
std::vector<char32_t> decode(std::string_view text) {
  std::vector<char32_t> out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    const auto lead = static_cast<unsigned char>(text[i]);
    std::size_t length = 0;
    char32_t value = 0;
    char32_t minimum = 0;
    if (lead < 0x80) {
      out.push_back(lead);
      ++i;
      continue;
    } else if (lead >= 0xC2 && lead <= 0xDF) {
      length = 2;
      value = lead & 0x1F;
      minimum = 0x80;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      length = 3;
      value = lead & 0x0F;
      minimum = 0x800;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
      length = 4;
      value = lead & 0x07;
      minimum = 0x10000;
    }
    // Length is still 0 for a stray continuation byte, C0, C1, and F5 upward, so these fail here,
    // as does a sequence that the end of the text cuts short.
    bool valid = length != 0 && i + length <= text.size();
    for (std::size_t k = 1; valid && k < length; ++k) {
      const auto next = static_cast<unsigned char>(text[i + k]);
      if ((next & 0xC0) != 0x80) {
        valid = false;
      } else {
        value = (value << 6) | (next & 0x3F);
      }
    }
    // The lead byte does not settle the range: E0 80 AF carries 0x2F, below the three-byte minimum
    // 0x800, and F4 90 80 80 gives 0x110000.
    if (valid && (value < minimum || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF))) {
      valid = false;
    }
    if (!valid) {
      out.push_back(kReplacement);
      // Skipping one byte, not the announced length, keeps what follows: C3 41 gives U+FFFD and
      // then 'A'.
      ++i;
      continue;
    }
    out.push_back(value);
    i += length;
  }
  return out;
}

void encode(char32_t c, std::string& out) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

bool breaksTheLine(char32_t c) {
  return c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r' || c == 0x85 ||
         c == 0x2028 || c == 0x2029;
}

bool dropped(char32_t c) {
  const bool control = c < 0x20 || (c >= 0x7F && c <= 0x9F);
  // Embeddings and overrides, then isolates: each can turn the text around it.
  const bool bidi = (c >= 0x202A && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069);
  return control || bidi;
}

}  // namespace

std::string callerDisplayText(std::string_view text, std::size_t maxLength) {
  std::vector<char32_t> kept;
  bool pendingSpace = false;
  for (char32_t c : decode(text)) {
    if (breaksTheLine(c) || c == ' ') {
      // A space is only noted here and written before the next kept character, so leading and
      // trailing ones vanish. Line breaks must be tested before dropped(), which would remove them
      // as controls and join the words.
      pendingSpace = !kept.empty();
      continue;
    }
    if (dropped(c)) continue;
    if (pendingSpace) kept.push_back(' ');
    pendingSpace = false;
    kept.push_back(c);
  }
  if (kept.size() > maxLength) {
    // One place goes to the ellipsis: 70 code points with a limit of 64 become 63 and "…", or
    // fewer when the cut leaves spaces at the end.
    kept.resize(maxLength > 0 ? maxLength - 1 : 0);
    while (!kept.empty() && kept.back() == ' ') kept.pop_back();
    if (maxLength > 0) kept.push_back(0x2026);
  }
  std::string out;
  out.reserve(kept.size());
  for (char32_t c : kept) encode(c, out);
  return out;
}

}  // namespace platform
