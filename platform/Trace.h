#pragma once
// Trace lines of the state machines (an incoming call, a ring, a push registration): one line per
// transition, on standard error, for the channels BREVORA_TRACE names ("calls,ringer,push", or
// "all"). Off by default; never a token, an address or a caller's text.
#include <string_view>

namespace platform {

bool tracing(std::string_view channel);
// "[channel +seconds] line", written whole.
void trace(std::string_view channel, std::string_view line);

}  // namespace platform
