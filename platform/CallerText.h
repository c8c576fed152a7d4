#pragma once
// What a push says about its caller is shown as a title (a notification's summary, the call
// screen's heading): text from outside that must not spoof, smuggle or flood what it lands in.
#include <cstddef>
#include <string>
#include <string_view>

namespace platform {

// The longest caller text shown, in code points; longer text ends in "…".
inline constexpr std::size_t kMaxCallerTextLength = 64;

// `text` as one safe line of plain text: valid UTF-8 (each byte of a broken sequence becomes
// U+FFFD), no control characters (NUL, C0, DEL, C1; line breaks and tabs become spaces, as do
// the Unicode line and paragraph separators), no bidirectional embeddings, overrides or isolates
// (U+202A-U+202E, U+2066-U+2069), runs of spaces collapsed, trimmed, and at most `maxLength` code
// points. It is not escaped: escape it where markup is read.
std::string callerDisplayText(std::string_view text, std::size_t maxLength = kMaxCallerTextLength);

}  // namespace platform
