/*
 * Keeps the table from command name to handler, and the argument readers the handlers share. run()
 * looks up the name and calls the handler on the caller's own thread; whatever the handler throws
 * passes straight to the caller. Nothing here locks, so the table must be filled before other
 * threads read it.
 */
#include "App/sim/SimCommands.h"

#include <limits>

#include "platform/sim/SimPlatform.h"

namespace brevora::app {

// Adding a name a second time replaces the earlier handler.
void SimCommands::add(std::string name, Handler handler) {
  handlers_[std::move(name)] = std::move(handler);
}

bool SimCommands::has(const std::string& name) const {
  return handlers_.contains(name);
}

// The names come out sorted, since the map is ordered by key, not by the order of adding.
std::vector<std::string> SimCommands::names() const {
  std::vector<std::string> out;
  for (const auto& [name, handler] : handlers_) out.push_back(name);
  return out;
}

// "unknown_sim" sets a name that was never added apart from a known command with bad arguments.
shell::Value SimCommands::run(const std::string& name, const shell::Value& command) const {
  auto it = handlers_.find(name);
  if (it == handlers_.end()) {
    throw SimCommandError("Unknown sim command \"" + name + "\"", "unknown_sim");
  }
  return it->second(command);
}

namespace {
// The reference returned points into `command` and is valid only as long as it is, so the readers
// copy the value out at once. `ok` is a plain function pointer, so the checks passed in cannot
// capture anything.
const shell::Value& field(const shell::Value& command, const char* key,
                          bool ok(const shell::Value&), const char* kind) {
  auto it = command.find(key);
  if (it == command.end() || !ok(*it)) {
    throw SimCommandError(std::string("\"") + key + "\" must be " + kind);
  }
  return *it;
}
}  // namespace

std::string requireString(const shell::Value& command, const char* key) {
  return field(
             command, key, [](const shell::Value& v) { return v.is_string(); }, "a string")
      .get<std::string>();
}

std::int64_t requireInt(const shell::Value& command, const char* key) {
  const auto& value = field(
      command, key, [](const shell::Value& v) { return v.is_number_integer(); }, "a whole number");
  // Whole numbers past the signed range arrive unsigned; taken as signed they would wrap.
  if (value.is_number_unsigned() &&
      value.get<std::uint64_t>() >
          static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
    // 9223372036854775807 is the largest value that passes; 9223372036854775808 ends here.
    throw SimCommandError(std::string("\"") + key + "\" is out of range");
  }
  return value.get<std::int64_t>();
}

double requireNumber(const shell::Value& command, const char* key) {
  return field(
             command, key, [](const shell::Value& v) { return v.is_number(); }, "a number")
      .get<double>();
}

bool requireBool(const shell::Value& command, const char* key) {
  return field(
             command, key, [](const shell::Value& v) { return v.is_boolean(); }, "a boolean")
      .get<bool>();
}

void addRecorderSimCommands(SimCommands& commands, platform::sim::SimPlatform& sim) {
  commands.add("calls", [&sim](const shell::Value&) { return shell::Value(sim.recorder.take()); });
}

}  // namespace brevora::app
