#pragma once
// An isolated call monitor on the recording doubles, with its events collected.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "BrevoraRtcPlugin/CallMonitor.h"
#include "platform/KeyValueStore.h"
#include "platform/sim/SimPlatform.h"

namespace brevora::test {

class MonitorFixture : public ::testing::Test {
 protected:
  using Json = nlohmann::json;

  ~MonitorFixture() override {
    sim.callProviders.waitIdle();
    // Every push's completion handler ran at most once, in every test.
    EXPECT_EQ(sim.pushRegistries.extraCompletionRuns(), 0u);
  }

  void installSink() {
    monitor->setEventHandler([this](const std::string& name, const Json& payload) {
      std::lock_guard lock(eventsMutex_);
      events_.emplace_back(name, payload);
    });
  }
  // The events sent, but for "incomingCalls" (the list of calls, sent at each change of it),
  // which callsEvents() gives.
  std::vector<std::pair<std::string, Json>> events() {
    std::lock_guard lock(eventsMutex_);
    std::vector<std::pair<std::string, Json>> out;
    for (const auto& e : events_) {
      if (e.first != "incomingCalls") out.push_back(e);
    }
    return out;
  }
  std::vector<Json> callsEvents() {
    std::lock_guard lock(eventsMutex_);
    std::vector<Json> out;
    for (const auto& e : events_) {
      if (e.first == "incomingCalls") out.push_back(e.second["calls"]);
    }
    return out;
  }

  // Delivers a push and waits for its completion handler; the UUID reported for it, if any.
  // The handler's run is recorded as {"push", "completion"}, so its place among the provider's
  // operations shows.
  std::optional<std::string> push(const Json& payload, const std::string& type = "voip") {
    auto before = sim.callProviders.reportsMade();
    auto handled = std::make_shared<std::promise<void>>();
    auto done = handled->get_future();
    bool delivered = sim.pushRegistries.deliverIncomingPush(payload, type, [this, handled] {
      sim.recorder.record("push", "completion");
      handled->set_value();
    });
    EXPECT_TRUE(delivered) << "no live push registry";
    if (!delivered) return std::nullopt;
    EXPECT_EQ(done.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    if (sim.callProviders.reportsMade() == before) return std::nullopt;
    return sim.callProviders.lastReported()->uuidString();
  }

  // Writes the mapping the way a reported push leaves it.
  void mapCall(const std::string& callId) {
    store.setString(monitor->pendingKeyPrefix + CallMonitor::stableUUID(callId).uuidString(),
                    callId);
  }
  platform::Uuid uuidOf(const std::string& callId) { return CallMonitor::stableUUID(callId); }

  std::vector<Json> recorded(const std::string& service, const std::string& op = {}) {
    return sim.recorder.of(service, op);
  }
  // Service and op of everything recorded, in order, as "service.op".
  std::vector<std::string> opsOf(std::initializer_list<std::string> services) {
    std::vector<std::string> out;
    for (const auto& e : sim.recorder.snapshot()) {
      for (const auto& s : services) {
        if (e["service"] == s) out.push_back(s + "." + e["op"].get<std::string>());
      }
    }
    return out;
  }

  platform::sim::SimPlatform sim;
  platform::InMemoryKeyValueStore store;
  std::shared_ptr<CallMonitor> monitor = CallMonitor::create(
      {store, sim.pushRegistries, sim.callProviders, sim.mainLoop, sim.deviceLog});

 private:
  std::mutex eventsMutex_;
  std::vector<std::pair<std::string, Json>> events_;
};

}  // namespace brevora::test
