#include <optional>
#include <string>

#include "App/sim/SimCommands.h"
#include "platform/sim/SimPlatform.h"

namespace brevora::app {

namespace {

using platform::sim::SimAudioSession;

// The longest single step of the simulated clock: an hour.
constexpr double kMaxAdvanceSeconds = 3600;

SimAudioSession::Op sessionOp(const std::string& name) {
  if (name == "setCategory") return SimAudioSession::Op::SetCategory;
  if (name == "setActive") return SimAudioSession::Op::SetActive;
  throw SimCommandError("\"op\" must be \"setCategory\" or \"setActive\"");
}

platform::RecordPermission permission(const std::string& name) {
  if (name == "granted") return platform::RecordPermission::Granted;
  if (name == "denied") return platform::RecordPermission::Denied;
  if (name == "undetermined") return platform::RecordPermission::Undetermined;
  throw SimCommandError("\"value\" must be \"granted\", \"denied\" or \"undetermined\"");
}

}  // namespace

void addAudioSimCommands(SimCommands& commands, platform::sim::SimPlatform& sim) {
  // Every start deactivates first, so "active" lets a script fail the activation itself.
  commands.add("audio.fail", [&sim](const shell::Value& c) {
    auto op = sessionOp(requireString(c, "op"));
    std::optional<bool> active;
    if (c.contains("active")) {
      if (op != SimAudioSession::Op::SetActive) {
        throw SimCommandError("\"active\" goes only with \"op\": \"setActive\"");
      }
      active = requireBool(c, "active");
    }
    sim.audioSession.failNext(op, requireString(c, "message"), active);
    return shell::Value(true);
  });
  commands.add("audio.recordPermission", [&sim](const shell::Value& c) {
    sim.audioSession.setRecordPermission(permission(requireString(c, "value")));
    return shell::Value(true);
  });
  // Answers every permission request still waiting, on the main thread.
  commands.add("audio.answerPermission", [&sim](const shell::Value& c) {
    const bool granted = requireBool(c, "granted");
    return shell::Value{{"answered", sim.audioSession.answerPermission(granted)}};
  });
  commands.add("player.fail", [&sim](const shell::Value& c) {
    sim.audioPlayers.failNext(requireString(c, "message"));
    return shell::Value(true);
  });
  // Sim commands run on the main thread, which is where the loop's timers must fire.
  commands.add("time.advance", [&sim](const shell::Value& c) {
    const double seconds = requireNumber(c, "seconds");
    // Every repeat of a due timer fires on the way: a step without bound would fire the 1.8 s
    // vibration timer until memory ran out.
    if (!(seconds >= 0 && seconds <= kMaxAdvanceSeconds)) {
      throw SimCommandError("\"seconds\" must be a number from 0 to " +
                            std::to_string(static_cast<int>(kMaxAdvanceSeconds)));
    }
    sim.mainLoop.advance(seconds);
    return shell::Value{{"now", sim.mainLoop.now()}};
  });
}

}  // namespace brevora::app
