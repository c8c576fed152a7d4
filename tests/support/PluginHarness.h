#pragma once
// A BrevoraRtcPlugin behind a real bridge, on the recording doubles, with every answer and event
// collected. Calls go through the call queue like the web layer's.
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "BrevoraRtcPlugin/BrevoraRtcPlugin.h"
#include "BrevoraRtcPlugin/CallMonitor.h"
#include "platform/KeyValueStore.h"
#include "platform/sim/SimPlatform.h"
#include "shell/Bridge.h"

namespace brevora::test {

// Collects what leaves the bridge; safe from any thread.
class RecordingOutbound final : public shell::Outbound {
 public:
  void send(shell::OutboundMessage message) override;
  std::vector<shell::Answer> answers() const;
  std::vector<shell::Event> events() const;
  std::optional<shell::Answer> answerFor(const shell::Value& id) const;
  // Waits until an answer for `id` arrived.
  std::optional<shell::Answer> waitForAnswer(
      const shell::Value& id, std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
  void clear();

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::vector<shell::Answer> answers_;
  std::vector<shell::Event> events_;
};

class PluginHarness {
 public:
  // `services` lets a test swap one service; by default every one is the sim double.
  // `beforeLoad` runs before the plugin is created and loaded (to fill the store, say).
  explicit PluginHarness(bool listenToAllEvents = true,
                         const std::function<void(PluginHarness&)>& beforeLoad = {});
  ~PluginHarness();

  platform::sim::SimPlatform sim;
  // The plugin's call monitor: an instance of its own on the doubles, never the shared one.
  platform::InMemoryKeyValueStore store;
  std::shared_ptr<CallMonitor> monitor = CallMonitor::create(
      {store, sim.pushRegistries, sim.callProviders, sim.mainLoop, sim.deviceLog});
  RecordingOutbound outbound;
  std::unique_ptr<shell::Bridge> bridge;
  std::shared_ptr<BrevoraRtcPlugin> plugin;

  // Real services in place of the doubles, set from `beforeLoad`; null: the double.
  platform::AudioSession* audioSession = nullptr;
  platform::AudioPlayerFactory* audioPlayers = nullptr;

  BrevoraRtcServices services();

  // Dispatches the call and waits until the queue ran it. Returns the answer if it has one yet.
  std::optional<shell::Answer> call(const std::string& method,
                                    shell::Value options = shell::Value::object());
  // Dispatches without waiting; returns the id used.
  shell::Value post(const std::string& method, shell::Value options = shell::Value::object());
  void waitIdle() { bridge->callQueue().waitIdle(); }
  // Recorded operations of one service (and op), without taking them.
  std::vector<shell::Value> recorded(const std::string& service, const std::string& op = {}) {
    return sim.recorder.of(service, op);
  }

 private:
  int nextId_ = 1;
};

}  // namespace brevora::test
