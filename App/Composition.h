#pragma once
// The composition root: the only place that picks implementations of the platform services, row
// by row from the service table.
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include "App/ServiceTable.h"
#include "BrevoraRtcPlugin/BrevoraRtcPlugin.h"
#include "BrevoraRtcPlugin/CallMonitor.h"
#include "platform/sim/SimPlatform.h"
#include "shell/Bridge.h"

namespace brevora::app {

class Environment {
 public:
  // `mainLoop` is the loop the process runs (the window's GLib loop); null uses the doubles' own
  // run loop, with a real clock unless simulated.
  // The first Environment of a process chooses the services of CallMonitor::shared(); any
  // later one gives its plugins a call monitor of their own.
  explicit Environment(const Options& options, platform::MainLoop* mainLoop = nullptr);
  ~Environment();
  Environment(const Environment&) = delete;
  Environment& operator=(const Environment&) = delete;

  bool simulated() const { return options_.simulated; }
  platform::sim::SimPlatform& sim() { return sim_; }
  platform::MainLoop& mainLoop() { return *mainLoop_; }
  platform::KeyValueStore& store() { return service<platform::KeyValueStore>(); }

  BrevoraRtcServices pluginServices();
  std::vector<shell::PluginClass> pluginClasses();

  struct WiredService {
    std::string name;
    Wiring wiring;
    std::string unavailable;  // why, for Wiring::Unavailable
  };
  // What each row of the service table was wired to, in table order.
  const std::vector<WiredService>& wiring() const { return wiring_; }
  // Which services are real, simulated or unavailable, as one line for the user.
  std::string servicesLine() const;

 private:
  template <class Interface>
  struct Slot {
    Interface* service = nullptr;
    std::unique_ptr<Interface> owned;
  };

  template <class Interface>
  Interface& service() {
    return *std::get<Slot<Interface>>(slots_).service;
  }
  template <class Interface>
  void wire(const ServiceRow<Interface>& row);

  Options options_;
  platform::sim::SimPlatform sim_;
  platform::MainLoop* mainLoop_;
  std::tuple<Slot<platform::DeviceLog>, Slot<platform::KeyValueStore>,
             Slot<platform::VoiceEngineFactory>, Slot<platform::AudioSession>,
             Slot<platform::AudioPlayerFactory>, Slot<platform::Vibration>,
             Slot<platform::PushRegistryFactory>, Slot<platform::CallProviderFactory>>
      slots_;
  std::shared_ptr<platform::linux_audio::SoundServer> soundServer_;
  std::vector<WiredService> wiring_;
  std::shared_ptr<CallMonitor> ownMonitor_;  // only when shared() was chosen before
};

}  // namespace brevora::app
