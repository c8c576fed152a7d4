#include "shell/MessageParser.h"

#include <utility>

namespace shell {

namespace {

// Thrown from the parser callback to stop at the first level too many; nlohmann's parser keeps
// its state on the heap, so unwinding through it is clean.
struct TooDeep {};

// Follows the top-level "id" through the parser's events, so that text refused later still
// answers to its id.
class IdWatch {
 public:
  void topLevelKey(const Value& key) {
    settle();
    inId_ = key == "id";
    // The last "id" is the message's id, as in the parsed object.
    if (inId_) read_.reset();
  }
  void topLevelValue(const Value& value) {
    if (!inId_) return;
    // A number might be cut short ("12" of "123"): it counts once something follows it.
    if (value.is_number()) {
      pending_ = value;
    } else {
      read_ = value;
    }
  }
  void settle() {
    if (pending_) read_ = std::exchange(pending_, std::nullopt);
  }
  Value take() { return read_ ? std::move(*read_) : Value(nullptr); }

 private:
  bool inId_ = false;
  std::optional<Value> pending_;
  std::optional<Value> read_;
};

}  // namespace

ParsedMessage parseMessage(std::string_view text, std::size_t maxDepth) {
  using Event = Value::parse_event_t;
  ParsedMessage out;
  IdWatch id;
  // Depths as the callback reports them: containers open around the event, so a member of the
  // top-level object is at depth 1 and a container's own start and end at the depth outside it.
  auto callback = [&](int depth, Event event, Value& parsed) {
    switch (event) {
      case Event::object_start:
      case Event::array_start:
        if (static_cast<std::size_t>(depth) + 1 > maxDepth) throw TooDeep{};
        break;
      case Event::key:
        if (depth == 1) id.topLevelKey(parsed);
        break;
      case Event::value:
        if (depth == 1) id.topLevelValue(parsed);
        break;
      case Event::object_end:
      case Event::array_end:
        if (depth == 1) id.topLevelValue(parsed);
        if (depth == 0) id.settle();
        break;
    }
    return true;
  };
  try {
    Value json = Value::parse(text, callback, /*allow_exceptions=*/false);
    if (json.is_discarded()) {
      out.error = "message is not valid JSON";
    } else {
      out.json = std::move(json);
    }
  } catch (const TooDeep&) {
    out.error = "message nests deeper than " + std::to_string(maxDepth) + " levels";
  }
  out.id = id.take();
  return out;
}

std::vector<BatchLine> splitBatch(std::string_view text) {
  std::vector<BatchLine> lines;
  for (std::size_t start = 0; start <= text.size();) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    const std::string_view line = text.substr(start, end - start);
    start = end + 1;
    const std::size_t space = line.find(' ');
    if (space == 0 || space == std::string_view::npos) continue;
    lines.push_back({line.substr(0, space), line.substr(space + 1)});
  }
  return lines;
}

}  // namespace shell
