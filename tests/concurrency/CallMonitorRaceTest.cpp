// Answers on the main thread race consumeCallAction on the call queue: every action is handed
// out at most once, oldest first, and the queue never holds more than its limit.
#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/PluginHarness.h"

namespace {

using brevora::CallMonitor;

TEST(CallMonitorRace, AnswersOnMainAgainstConsumeOnTheCallQueue) {
  brevora::test::PluginHarness h;
  h.call("startCallMonitor");
  constexpr int kAnswers = 1500;
  std::vector<platform::Uuid> uuids;
  for (int i = 0; i < kAnswers; ++i) {
    auto id = std::to_string(i);
    uuids.push_back(CallMonitor::stableUUID(id));
    h.store.setString(h.monitor->pendingKeyPrefix + uuids.back().uuidString(), id);
  }

  std::thread web([&h] {
    for (int i = 0; i < kAnswers; ++i) h.post("consumeCallAction");
  });
  for (const auto& uuid : uuids) ASSERT_TRUE(h.sim.callProviders.answer(uuid).fulfilled);
  web.join();
  h.waitIdle();

  std::vector<int> handedOut;
  for (const auto& answer : h.outbound.answers()) {
    if (answer.data.contains("callId")) {
      handedOut.push_back(std::stoi(answer.data["callId"].get<std::string>()));
    }
  }
  auto held = h.monitor->fieldsSnapshot().pendingActions;
  EXPECT_LE(held, CallMonitor::kMaxPendingActions);
  for (;;) {
    auto rest = h.call("consumeCallAction");
    if (!rest || !rest->data.contains("callId")) break;
    handedOut.push_back(std::stoi(rest->data["callId"].get<std::string>()));
  }

  // Strictly increasing: first in, first out, nothing twice; only drops of the oldest may leave
  // gaps.
  for (std::size_t i = 1; i < handedOut.size(); ++i) {
    ASSERT_LT(handedOut[i - 1], handedOut[i]) << "at " << i;
  }
  ASSERT_FALSE(handedOut.empty());
  EXPECT_EQ(handedOut.back(), kAnswers - 1);  // the newest is never dropped

  std::size_t events = 0;
  for (const auto& e : h.outbound.events()) events += e.name == "callAction";
  EXPECT_EQ(events, static_cast<std::size_t>(kAnswers));
}

// Pushes on the main thread, with their report completions on the platform's thread, against
// the web layer switching monitoring on and off and ending calls on the call queue.
TEST(CallMonitorRace, PushesAgainstStartStopAndEndsOnTheCallQueue) {
  brevora::test::PluginHarness h;
  h.call("startCallMonitor");
  constexpr int kRounds = 300;
  std::thread web([&h] {
    for (int i = 0; i < kRounds; ++i) {
      h.post(i % 2 ? "startCallMonitor" : "stopCallMonitor");
      h.post("getCallMonitorState");
      h.post("reportCallEnded", {{"callId", std::to_string(i)}, {"reason", "declined"}});
    }
  });
  std::atomic<int> handled{0};
  int delivered = 0;
  for (int i = 0; i < kRounds; ++i) {
    delivered += h.sim.pushRegistries.deliverIncomingPush({{"callId", std::to_string(i)}}, "voip",
                                                          [&handled] { ++handled; });
    h.sim.callProviders.answer(CallMonitor::stableUUID(std::to_string(i)));
  }
  web.join();
  h.waitIdle();
  h.sim.callProviders.waitIdle();

  EXPECT_EQ(handled.load(), delivered);
  EXPECT_EQ(h.sim.pushRegistries.extraCompletionRuns(), 0u);
  EXPECT_EQ(h.outbound.answers().size(), 1u + 3u * kRounds);
  // Every start that built a provider also built its registry.
  EXPECT_EQ(h.sim.callProviders.providersCreated(), h.sim.pushRegistries.registriesCreated());
}

}  // namespace
