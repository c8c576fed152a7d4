#include <limits>

#include "App/sim/SimCommands.h"
#include "platform/sim/SimPlatform.h"

namespace brevora::app {

namespace {
int requireInt32(const shell::Value& command, const char* key) {
  auto value = requireInt(command, key);
  if (value < std::numeric_limits<std::int32_t>::min() ||
      value > std::numeric_limits<std::int32_t>::max()) {
    throw SimCommandError(std::string("\"") + key + "\" is out of range");
  }
  return static_cast<int>(value);
}
std::uint32_t requireUid(const shell::Value& command) {
  auto value = requireInt(command, "uid");
  if (value < 0 || value > std::numeric_limits<std::uint32_t>::max()) {
    throw SimCommandError("\"uid\" is out of range");
  }
  return static_cast<std::uint32_t>(value);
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
    int state = requireInt32(c, "state");
    int reason = requireInt32(c, "reason");
    return shell::Value{{"fired", kit.fireConnectionChanged(state, reason)}};
  });
  commands.add("engine.tokenWillExpire", [&kit](const shell::Value& c) {
    const auto expiresInMs = requireInt(c, "expiresInMs");
    if (expiresInMs < 0) throw SimCommandError("\"expiresInMs\" is out of range");
    return shell::Value{{"fired", kit.fireTokenWillExpire(expiresInMs)}};
  });
  // Others in the call, as the page hears of them: "uid" 0 to 2^32-1, "reason" 0 left, 1 dropped.
  commands.add("engine.userJoined", [&kit](const shell::Value& c) {
    return shell::Value{{"fired", kit.fireUserJoined(requireUid(c))}};
  });
  commands.add("engine.userOffline", [&kit](const shell::Value& c) {
    const auto uid = requireUid(c);
    return shell::Value{{"fired", kit.fireUserOffline(uid, requireInt32(c, "reason"))}};
  });
}

}  // namespace brevora::app
