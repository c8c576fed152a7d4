/*
 * Collects what the bridge sends in two lists behind one mutex, and builds a plugin whose services
 * come from the simulated platform unless a test replaced them. A call gets a fresh id, goes
 * through the bridge's queue, and its answer is later looked up among the collected ones by that
 * id. Teardown first lets pending work finish and then takes the parts down in a fixed order.
 */
#include "tests/support/PluginHarness.h"

namespace brevora::test {

void RecordingOutbound::send(shell::OutboundMessage message) {
  {
    std::lock_guard lock(mutex_);
    if (auto* a = std::get_if<shell::Answer>(&message)) {
      answers_.push_back(std::move(*a));
    } else {
      events_.push_back(std::get<shell::Event>(std::move(message)));
    }
  }
  // Notified after the mutex is released, so a woken waiter can take it at once.
  changed_.notify_all();
}

std::vector<shell::Answer> RecordingOutbound::answers() const {
  std::lock_guard lock(mutex_);
  return answers_;
}

std::vector<shell::Event> RecordingOutbound::events() const {
  std::lock_guard lock(mutex_);
  return events_;
}

std::optional<shell::Answer> RecordingOutbound::answerFor(const shell::Value& id) const {
  std::lock_guard lock(mutex_);
  for (const auto& a : answers_) {
    if (a.callId == id) return a;
  }
  return std::nullopt;
}

std::optional<shell::Answer> RecordingOutbound::waitForAnswer(
    const shell::Value& id, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mutex_);
  std::optional<shell::Answer> found;
  // The predicate runs before the first wait, so an answer that is already there returns
  // immediately. It copies the answer while the lock is held; on timeout `found` stays empty.
  changed_.wait_for(lock, timeout, [&] {
    for (const auto& a : answers_) {
      if (a.callId == id) {
        found = a;
        return true;
      }
    }
    return false;
  });
  return found;
}

void RecordingOutbound::clear() {
  std::lock_guard lock(mutex_);
  answers_.clear();
  events_.clear();
}

PluginHarness::PluginHarness(bool listenToAllEvents,
                             const std::function<void(PluginHarness&)>& beforeLoad) {
  if (beforeLoad) beforeLoad(*this);
  bridge = std::make_unique<shell::Bridge>(outbound);
  bridge->registerPlugins({{"BrevoraRtcPlugin", [this] {
                              auto p = std::make_shared<BrevoraRtcPlugin>(services());
                              // The harness keeps its own typed pointer next to the one the bridge
                              // gets. The listener loop below dereferences it, so the factory must
                              // have run by the time registerPlugins returns.
                              plugin = p;
                              return p;
                            }}});
  if (listenToAllEvents) {
    for (const auto& name : plugin->eventNames()) plugin->addListener(name, "test");
  }
}

PluginHarness::~PluginHarness() {
  // Calls still in the queue use the plugin and its services, so they finish before anything is
  // torn down.
  bridge->callQueue().waitIdle();
  // Report completions reach the monitor and its store from the platform's thread.
  sim.callProviders.waitIdle();
  // The engine's callback thread may still refer to the plugin: end it first.
  sim.engineFactory.destroy();
  plugin.reset();
  bridge.reset();
}

BrevoraRtcServices PluginHarness::services() {
  return BrevoraRtcServices{sim.engineFactory,
                            audioSession != nullptr ? *audioSession : sim.audioSession,
                            audioPlayers != nullptr ? *audioPlayers : sim.audioPlayers,
                            sim.vibration,
                            sim.mainLoop,
                            sim.deviceLog,
                            monitor.get()};
}

shell::Value PluginHarness::post(const std::string& method, shell::Value options) {
  shell::Value id = nextId_++;
  bridge->dispatch(shell::CallMessage{id, "BrevoraRtc", method, std::move(options)});
  return id;
}

std::optional<shell::Answer> PluginHarness::call(const std::string& method, shell::Value options) {
  auto id = post(method, std::move(options));
  waitIdle();
  return outbound.answerFor(id);
}

}  // namespace brevora::test
