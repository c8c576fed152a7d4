#pragma once
// Commands that drive the recording doubles: {"sim": NAME, ...} lines of the headless driver and
// the methods of the window's "Simulator" plugin.
#include <cstdint>
#include <functional>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include "shell/Value.h"

namespace platform::sim {
struct SimPlatform;
}

namespace brevora::app {

// A sim command that cannot run as given; answered as a rejection with `code`.
struct SimCommandError : std::runtime_error {
  SimCommandError(const std::string& message, std::string code = "invalid_sim")
      : std::runtime_error(message), code(std::move(code)) {}
  std::string code;
};

class SimCommands {
 public:
  // Runs on the main thread; returns the command's "result".
  using Handler = std::function<shell::Value(const shell::Value& command)>;

  void add(std::string name, Handler handler);
  bool has(const std::string& name) const;
  std::vector<std::string> names() const;
  // Throws SimCommandError for an unknown name or bad arguments.
  shell::Value run(const std::string& name, const shell::Value& command) const;

 private:
  std::map<std::string, Handler> handlers_;
};

// Argument readers for handlers: throw SimCommandError naming the key when it is missing, of
// another kind or, for whole numbers, outside the signed 64-bit range.
std::string requireString(const shell::Value& command, const char* key);
std::int64_t requireInt(const shell::Value& command, const char* key);
double requireNumber(const shell::Value& command, const char* key);
bool requireBool(const shell::Value& command, const char* key);

// Each area adds its own commands.
void addRecorderSimCommands(SimCommands& commands, platform::sim::SimPlatform& sim);
void addEngineSimCommands(SimCommands& commands, platform::sim::SimPlatform& sim);
void addAudioSimCommands(SimCommands& commands, platform::sim::SimPlatform& sim);
void addMonitorSimCommands(SimCommands& commands, platform::sim::SimPlatform& sim);

inline void addAllSimCommands(SimCommands& commands, platform::sim::SimPlatform& sim) {
  addRecorderSimCommands(commands, sim);
  addEngineSimCommands(commands, sim);
  addAudioSimCommands(commands, sim);
  addMonitorSimCommands(commands, sim);
}

}  // namespace brevora::app
