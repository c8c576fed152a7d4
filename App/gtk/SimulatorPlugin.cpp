#include "App/gtk/SimulatorPlugin.h"

namespace brevora::app::gtk {

SimulatorPlugin::SimulatorPlugin(const SimCommands& commands,
                                 std::function<void(std::function<void()>)> toMain) {
  for (const auto& name : commands.names()) {
    // Runs on the call queue after every earlier call, then hops: the doubles belong to the
    // main thread, as in the headless driver.
    methods_.push_back({name, shell::ReturnType::Promise,
                        [&commands, toMain, name](const shell::PluginCallPtr& call) {
                          toMain([&commands, name, call] { runCommand(commands, name, call); });
                        }});
  }
}

void SimulatorPlugin::runCommand(const SimCommands& commands, const std::string& name,
                                 const shell::PluginCallPtr& call) {
  shell::Value command = call->options();
  command["sim"] = name;
  try {
    call->resolve({{"result", commands.run(name, command)}});
  } catch (const SimCommandError& e) {
    call->reject(e.what(), e.code);
  } catch (const std::exception& e) {
    call->reject(e.what(), "sim_failed");
  }
}

}  // namespace brevora::app::gtk
