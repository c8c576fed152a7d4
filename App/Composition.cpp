#include "App/Composition.h"

#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <utility>

namespace brevora::app {

namespace {

// BREVORA_RING_TIMEOUT_S: seconds (a fraction allowed) from 0.1 to an hour; anything else keeps
// the default and says so in the device log, naming the variable.
MonitorSettings monitorSettings(platform::DeviceLog& log) {
  MonitorSettings settings;
  const char* text = std::getenv("BREVORA_RING_TIMEOUT_S");
  if (text == nullptr || *text == '\0') return settings;
  char* end = nullptr;
  errno = 0;
  const double seconds = std::strtod(text, &end);
  if (errno != 0 || end == text || *end != '\0' || !std::isfinite(seconds) || seconds < 0.1 ||
      seconds > 3600) {
    log.line(
        "Brevora call monitor settings failed: BREVORA_RING_TIMEOUT_S is not a number of "
        "seconds from 0.1 to 3600; ringing for the default 45 s");
    return settings;
  }
  settings.ringTimeout =
      std::chrono::milliseconds(static_cast<std::int64_t>(std::llround(seconds * 1000)));
  return settings;
}
template <class Slots, std::size_t... I>
void releaseLastToFirst(Slots& slots, std::index_sequence<I...>) {
  constexpr std::size_t count = sizeof...(I);
  (std::get<count - 1 - I>(slots).owned.reset(), ...);
}
}  // namespace

template <class Interface>
void Environment::wire(const ServiceRow<Interface>& row) {
  auto& slot = std::get<Slot<Interface>>(slots_);
  const bool real =
      !options_.simulated || (row.realWhenSimulated != nullptr && row.realWhenSimulated(options_));
  if (!real) {
    slot.service = &row.simulated(sim_);
    wiring_.push_back({row.name, Wiring::Simulated, {}});
    return;
  }
  std::string why = "no Linux implementation yet";
  if (row.real != nullptr) {
    auto* log = std::get<Slot<platform::DeviceLog>>(slots_).service;
    auto* store = std::get<Slot<platform::KeyValueStore>>(slots_).service;
    RealService<Interface> built =
        row.real(RealContext{options_, log, *mainLoop_, store, soundServer_});
    if (built.service) {
      slot.owned = std::move(built.service);
      slot.service = slot.owned.get();
      wiring_.push_back({row.name, Wiring::Real, {}});
      return;
    }
    why = built.unavailable;
  }
  if (row.unavailable == nullptr) {  // nothing to refuse with: the double stands in
    slot.service = &row.simulated(sim_);
    wiring_.push_back({row.name, Wiring::Simulated, {}});
    return;
  }
  slot.owned = row.unavailable(why);
  slot.service = slot.owned.get();
  wiring_.push_back({row.name, Wiring::Unavailable, why});
}

Environment::Environment(const Options& options, platform::MainLoop* mainLoop)
    : options_(options),
      sim_(options.simulated ? platform::RunLoop::Clock::Manual : platform::RunLoop::Clock::Real),
      mainLoop_(mainLoop ? mainLoop : &sim_.mainLoop),
      soundServer_(std::make_shared<platform::linux_audio::SoundServer>()) {
  std::apply([this](const auto&... row) { (wire(row), ...); }, serviceTable());

  MonitorServices monitorServices{
      service<platform::KeyValueStore>(), service<platform::PushRegistryFactory>(),
      service<platform::CallProviderFactory>(), *mainLoop_, service<platform::DeviceLog>()};
  MonitorSettings settings = monitorSettings(service<platform::DeviceLog>());
  if (options_.simulated) {
    // The simulated clock: what "sentAt" and the calls ended lately count against moves with
    // time.advance, from the wall clock at the start.
    const auto start = std::chrono::duration_cast<std::chrono::milliseconds>(
                           std::chrono::system_clock::now().time_since_epoch())
                           .count();
    settings.unixMillis = [start, &loop = sim_.mainLoop] {
      return start + static_cast<std::int64_t>(std::llround(loop.now() * 1000));
    };
  }
  if (!CallMonitor::configure(monitorServices, settings)) {
    ownMonitor_ = CallMonitor::create(monitorServices, settings);
  }
}

Environment::~Environment() {
  // A report completion still queued would reach the store after it is gone.
  sim_.callProviders.waitIdle();
  // Later rows may use earlier ones until they go (a real call provider answers its last
  // reports as it shuts down, into the monitor and so the store): release them last to first.
  releaseLastToFirst(slots_, std::make_index_sequence<std::tuple_size_v<decltype(slots_)>>());
}

BrevoraRtcServices Environment::pluginServices() {
  return BrevoraRtcServices{service<platform::VoiceEngineFactory>(),
                            service<platform::AudioSession>(),
                            service<platform::AudioPlayerFactory>(),
                            service<platform::Vibration>(),
                            *mainLoop_,
                            service<platform::DeviceLog>(),
                            ownMonitor_.get()};
}

std::vector<shell::PluginClass> Environment::pluginClasses() {
  return {{"BrevoraRtcPlugin",
           [this] { return std::make_shared<BrevoraRtcPlugin>(pluginServices()); }}};
}

std::string Environment::servicesLine() const {
  auto names = [this](Wiring wiring) {
    std::string out;
    for (const auto& w : wiring_) {
      if (w.wiring == wiring) out += (out.empty() ? "" : ", ") + w.name;
    }
    return out.empty() ? std::string("none") : out;
  };
  return std::string(options_.simulated ? "simulated mode" : "real mode") +
         "; real services: " + names(Wiring::Real) +
         "; simulated services: " + names(Wiring::Simulated) +
         "; unavailable services: " + names(Wiring::Unavailable);
}

}  // namespace brevora::app
