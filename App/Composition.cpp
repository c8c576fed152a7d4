#include "App/Composition.h"

#include "platform/linux/SqliteKeyValueStore.h"
#include "platform/linux/SystemDeviceLog.h"

namespace brevora::app {

Environment::Environment(const Options& options, platform::MainLoop* mainLoop)
    : options_(options),
      sim_(options.simulated ? platform::RunLoop::Clock::Manual : platform::RunLoop::Clock::Real),
      mainLoop_(mainLoop ? mainLoop : &sim_.mainLoop) {
  // Services without a real implementation run on their double in either mode.
  simulated_ = {"engine", "audioSession", "player", "vibration"};
  if (options_.simulated) {
    deviceLog_ = &sim_.deviceLog;
    simulated_.push_back("log");
  } else {
    systemLog_ = std::make_unique<platform::linux_log::SystemDeviceLog>();
    deviceLog_ = systemLog_.get();
    real_.push_back("log");
  }

  // No real push registry or call provider yet: their doubles record in either mode.
  simulated_.push_back("pushRegistry");
  simulated_.push_back("callProvider");
  if (options_.storePath || !options_.simulated) {
    auto path = options_.storePath ? std::filesystem::path(*options_.storePath)
                                   : platform::linux_sqlite::defaultStorePath();
    auto opened = platform::linux_sqlite::openKeyValueStore(path, *deviceLog_);
    store_ = std::move(opened.store);
    (opened.inFile ? real_ : simulated_).push_back("store");
  } else {
    store_ = std::make_unique<platform::InMemoryKeyValueStore>();
    simulated_.push_back("store");
  }
  MonitorServices monitorServices{*store_, sim_.pushRegistries, sim_.callProviders, *mainLoop_,
                                  *deviceLog_};
  if (!IOSCallMonitor::configure(monitorServices)) {
    ownMonitor_ = IOSCallMonitor::create(monitorServices);
  }
}

Environment::~Environment() {
  // A report completion still queued would reach the store after it is gone.
  sim_.callProviders.waitIdle();
}

BrevoraRtcServices Environment::pluginServices() {
  return BrevoraRtcServices{sim_.engineKit, sim_.audioSession, sim_.audioPlayers, sim_.vibration,
                            *mainLoop_,     *deviceLog_,       ownMonitor_.get()};
}

std::vector<shell::PluginClass> Environment::pluginClasses() {
  return {{"BrevoraRtcPlugin",
           [this] { return std::make_shared<BrevoraRtcPlugin>(pluginServices()); }}};
}

std::string Environment::servicesLine() const {
  auto join = [](const std::vector<std::string>& names) {
    std::string out;
    for (const auto& n : names) out += (out.empty() ? "" : ", ") + n;
    return out.empty() ? std::string("none") : out;
  };
  return std::string(options_.simulated ? "simulated mode" : "real mode") +
         "; real services: " + join(real_) + "; simulated services: " + join(simulated_);
}

}  // namespace brevora::app
