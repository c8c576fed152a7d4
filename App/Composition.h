#pragma once
// The composition root: the only place that picks implementations of the platform services.
#include <string>
#include <vector>

#include "BrevoraRtcPlugin/BrevoraRtcPlugin.h"
#include "platform/sim/SimPlatform.h"
#include "shell/Bridge.h"

namespace brevora::app {

struct Options {
  bool simulated = false;  // every service on its recording double, manual clock
};

class Environment {
 public:
  // `mainLoop` is the loop the process runs (the window's GLib loop); null uses the doubles' own
  // run loop, with a real clock unless simulated.
  explicit Environment(const Options& options, platform::MainLoop* mainLoop = nullptr);

  bool simulated() const { return options_.simulated; }
  platform::sim::SimPlatform& sim() { return sim_; }
  platform::MainLoop& mainLoop() { return *mainLoop_; }

  BrevoraRtcServices pluginServices();
  std::vector<shell::PluginClass> pluginClasses();

  // Which services are real and which run on their double, as one line for the user.
  std::string servicesLine() const;

 private:
  Options options_;
  platform::sim::SimPlatform sim_;
  platform::MainLoop* mainLoop_;
  std::vector<std::string> real_;
  std::vector<std::string> simulated_;
};

}  // namespace brevora::app
