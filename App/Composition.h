#pragma once
// The composition root: the only place that picks implementations of the platform services.
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "BrevoraRtcPlugin/BrevoraRtcPlugin.h"
#include "BrevoraRtcPlugin/IOSCallMonitor.h"
#include "platform/KeyValueStore.h"
#include "platform/sim/SimPlatform.h"
#include "shell/Bridge.h"

namespace brevora::app {

struct Options {
  bool simulated = false;  // every service on its recording double, manual clock
  // The persistent store's file, in either mode. Without it: the default file when real, memory
  // when simulated.
  std::optional<std::string> storePath;
};

class Environment {
 public:
  // `mainLoop` is the loop the process runs (the window's GLib loop); null uses the doubles' own
  // run loop, with a real clock unless simulated.
  // The first Environment of a process chooses the services of IOSCallMonitor::shared(); any
  // later one gives its plugins a call monitor of their own.
  explicit Environment(const Options& options, platform::MainLoop* mainLoop = nullptr);
  ~Environment();

  bool simulated() const { return options_.simulated; }
  platform::sim::SimPlatform& sim() { return sim_; }
  platform::MainLoop& mainLoop() { return *mainLoop_; }
  platform::KeyValueStore& store() { return *store_; }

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
  std::unique_ptr<platform::DeviceLog> systemLog_;  // real mode only
  platform::DeviceLog* deviceLog_;
  std::unique_ptr<platform::KeyValueStore> store_;
  std::shared_ptr<IOSCallMonitor> ownMonitor_;  // only when shared() was chosen before
};

}  // namespace brevora::app
