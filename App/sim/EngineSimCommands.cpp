/*
 * Registers the "engine." commands, which script the simulated engine factory. One sets the next
 * join result; the others fire an engine callback and answer {"fired": ...} with what the factory
 * returned. Arguments are read and checked before the factory is called, so a refused command
 * fires nothing. The handlers hold a reference into the SimPlatform, which must outlive the
 * command table.
 */
#include <limits>
#include <string>

#include "App/sim/SimCommands.h"
#include "platform/sim/SimPlatform.h"

namespace brevora::app {

namespace {
// Reads the full 64 bits first and narrows only after the check, so 2147483648 is refused instead
// of wrapping to a negative number. Both 32-bit limits themselves pass.
int requireInt32(const shell::Value& command, const char* key) {
  auto value = requireInt(command, key);
  if (value < std::numeric_limits<std::int32_t>::min() ||
      value > std::numeric_limits<std::int32_t>::max()) {
    throw SimCommandError(std::string("\"") + key + "\" is out of range");
  }
  return static_cast<int>(value);
}
// Checks the field itself instead of using requireString, because an empty account must be refused
// as well. Missing, not a string and empty all give the same message.
std::string requireAccount(const shell::Value& command) {
  const auto it = command.find("uid");
  if (it == command.end() || !it->is_string() || it->get_ref<const std::string&>().empty()) {
    throw SimCommandError("\"uid\" must be a non-empty string");
  }
  return it->get<std::string>();
}
}  // namespace

void addEngineSimCommands(SimCommands& commands, platform::sim::SimPlatform& sim) {
  auto& kit = sim.engineFactory;
  commands.add("engine.joinResult", [&kit](const shell::Value& c) {
    kit.setNextJoinResult(requireInt32(c, "value"));
    return shell::Value(true);
  });
  // Each fires on the engine's callback thread and returns once the callback has returned.
  commands.add("engine.didJoinChannel", [&kit](const shell::Value&) {
    return shell::Value{{"fired", kit.fireDidJoinChannel()}};
  });
  commands.add("engine.didOccurError", [&kit](const shell::Value& c) {
    return shell::Value{{"fired", kit.fireDidOccurError(requireInt32(c, "code"))}};
  });
  commands.add("engine.connectionChanged", [&kit](const shell::Value& c) {
    // Read into locals so that "state" is always checked before "reason". C++ leaves the order of
    // call arguments open, so with both wrong either one could be reported.
    int state = requireInt32(c, "state");
    int reason = requireInt32(c, "reason");
    return shell::Value{{"fired", kit.fireConnectionChanged(state, reason)}};
  });
  commands.add("engine.tokenWillExpire", [&kit](const shell::Value& c) {
    // Stays at 64 bits, unlike the other numbers here; zero is accepted.
    const auto expiresInMs = requireInt(c, "expiresInMs");
    if (expiresInMs < 0) throw SimCommandError("\"expiresInMs\" is out of range");
    return shell::Value{{"fired", kit.fireTokenWillExpire(expiresInMs)}};
  });
  // Others in the call, as the page hears of them: "uid" the account they joined with, "reason"
  // 0 left, 1 dropped.
  commands.add("engine.userJoined", [&kit](const shell::Value& c) {
    return shell::Value{{"fired", kit.fireUserJoined(requireAccount(c))}};
  });
  commands.add("engine.userOffline", [&kit](const shell::Value& c) {
    const auto account = requireAccount(c);
    return shell::Value{{"fired", kit.fireUserOffline(account, requireInt32(c, "reason"))}};
  });
  // A sound device stalls or works again: "device" 0 microphone, 1 speaker; "state" 0 working,
  // 1 stalled.
  commands.add("engine.audioDeviceState", [&kit](const shell::Value& c) {
    const int device = requireInt32(c, "device");
    const int state = requireInt32(c, "state");
    return shell::Value{{"fired", kit.fireAudioDeviceState(device, state)}};
  });
}

}  // namespace brevora::app
