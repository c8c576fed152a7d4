#pragma once
// The intake of every message from outside: JSON text parsed into a Value, with a bound on how
// deeply it may nest. Whatever walks a Value afterwards (copies, comparisons, dump) recurses once
// per level, so a message nested a hundred thousand levels deep would overflow the stack; it is
// refused here, while parsing, which itself never recurses.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "shell/Value.h"

namespace shell {

// Levels of nesting a message may have, the message's own object or array counting as the
// first: a call's options are level 2, an object inside them level 3. Real calls use four or so.
inline constexpr std::size_t kMaxMessageDepth = 64;

struct ParsedMessage {
  std::optional<Value> json;  // empty when the text was refused
  // The top-level "id", also from text that was refused, as long as the id itself was read
  // completely before the fault; null otherwise.
  Value id;
  std::string error;  // why the text was refused
};

ParsedMessage parseMessage(std::string_view text, std::size_t maxDepth = kMaxMessageDepth);

// One call of a batch as the view's relay sends them, one a line: "<seq> <json>", `seq` the
// page's own number for the call, handed back with its answer.
struct BatchLine {
  std::string_view seq;
  std::string_view json;
};
// The calls of a batch in order. A line with nothing before its first space, or no space, is
// left out: the relay answers a call it gets no line back for.
std::vector<BatchLine> splitBatch(std::string_view text);

}  // namespace shell
