#pragma once
// The "Simulator" plugin of simulated mode: one method per sim command of the headless driver,
// run on the main thread and answered {"result": ...} or rejected as the driver rejects it.
#include "App/sim/SimCommands.h"
#include "shell/Plugin.h"

namespace brevora::app::gtk {

class SimulatorPlugin final : public shell::Plugin {
 public:
  // `commands` outlives the plugin. `toMain` runs a task on the main thread, later.
  SimulatorPlugin(const SimCommands& commands, std::function<void(std::function<void()>)> toMain);

  const std::string& identifier() const override { return identifier_; }
  const std::string& jsName() const override { return jsName_; }
  const std::vector<shell::PluginMethod>& pluginMethods() const override { return methods_; }

  // What a sim command answers, as the driver would: {"result": ...} or a rejection.
  static void runCommand(const SimCommands& commands, const std::string& name,
                         const shell::PluginCallPtr& call);

 private:
  const std::string identifier_ = "SimulatorPlugin";
  const std::string jsName_ = "Simulator";
  std::vector<shell::PluginMethod> methods_;
};

}  // namespace brevora::app::gtk
