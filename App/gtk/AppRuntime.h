#pragma once
// The window's composition: which services are real, the main loop they post to, the shell's
// configuration (web content, plugins) and, in simulated mode, the sim commands.
#include <memory>
#include <string>

#include "App/Composition.h"
#include "App/gtk/SimulatedMainLoop.h"
#include "App/sim/SimCommands.h"
#include "platform/linux/GLibMainLoop.h"
#include "shell/webview/ShellConfiguration.h"

namespace brevora::app::gtk {

inline constexpr const char* kWebScheme = "brevora-app";
inline constexpr const char* kWebHost = "app";
inline constexpr const char* kWebResourceRoot = "/org/brevora/Brevora/web";

class AppRuntime {
 public:
  explicit AppRuntime(bool simulated);
  // The services as `options` pick them; the microphone prompt only counts in real mode (the
  // simulated session keeps the recording double's permission).
  explicit AppRuntime(const Options& options);
  ~AppRuntime();

  Environment& environment() { return *environment_; }
  const SimCommands& simCommands() const { return simCommands_; }
  // The shell configuration of this runtime: the bundled web layer, the plugins and the
  // profile's own web data and cache folders.
  shell::webview::ShellConfiguration shellConfiguration();
  // First line of the program's standard output.
  std::string servicesLine() const { return environment_->servicesLine(); }

 private:
  std::unique_ptr<platform::linux_glib::GLibMainLoop> glibLoop_;
  std::unique_ptr<SimulatedMainLoop> simulatedLoop_;
  std::unique_ptr<Environment> environment_;
  SimCommands simCommands_;
  Profile profile_;
};

}  // namespace brevora::app::gtk
