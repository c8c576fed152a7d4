#include "App/cli/DriverLines.h"

#include "shell/MessageParser.h"

namespace brevora::app {

DriverLines::DriverLines(shell::Bridge& bridge, const SimCommands& sims, bool simulated,
                         Output output)
    : bridge_(bridge), sims_(sims), simulated_(simulated), output_(std::move(output)) {}

void DriverLines::handle(std::string_view line) {
  if (line.find_first_not_of(" \t\r") == std::string_view::npos) return;
  // The same intake as the bridge's, so a sim command cannot nest deeper than a call.
  auto parsed = shell::parseMessage(line);
  if (parsed.json && parsed.json->is_object() && parsed.json->contains("sim")) {
    runSim(*parsed.json, std::move(parsed.id));
    return;
  }
  // Calls, and whatever is not valid: the bridge answers it, with the id it can read.
  output_.expectAnswer();
  bridge_.dispatchJson(line, "BrevoraRtc");
}

void DriverLines::runSim(const shell::Value& command, shell::Value id) {
  const shell::Value& name = command["sim"];
  shell::Value reply = {{"id", std::move(id)}, {"sim", name}};
  try {
    if (!name.is_string()) throw SimCommandError("\"sim\" must be a string");
    if (!simulated_) throw SimCommandError("sim commands need --simulated", "unavailable");
    // Earlier calls have run before the command acts, so a script reads in order.
    bridge_.callQueue().waitIdle();
    reply["result"] = sims_.run(name.get<std::string>(), command);
  } catch (const SimCommandError& e) {
    reply["rejected"] = {{"message", e.what()}, {"code", e.code}};
  }
  output_.write(reply);
}

}  // namespace brevora::app
