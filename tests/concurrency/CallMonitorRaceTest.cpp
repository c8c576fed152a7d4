// Answers on the main thread race consumeCallAction on the call queue: every action is handed
// out at most once, oldest first, and the queue never holds more than its limit. Ring timeouts
// firing on the main thread race the web layer ending and answering the same calls: nothing
// deadlocks, and each call is missed at most once.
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

// A ring timeout's block takes the monitor's lock while the call queue ends the same call, which
// lets go of that timeout: letting go waits for a firing block, so it must never be done under
// the lock.
TEST(CallMonitorRace, RingTimeoutsAgainstEndsAndAnswersOnTheCallQueue) {
  brevora::test::PluginHarness h;
  h.call("startCallMonitor");
  constexpr int kCalls = 300;
  for (int i = 0; i < kCalls; ++i) {
    h.sim.pushRegistries.deliverIncomingPush({{"callId", std::to_string(i)}, {"caller", "A"}},
                                             "voip", [] {});
  }
  h.sim.callProviders.waitIdle();
  std::thread web([&h] {
    for (int i = 0; i < kCalls; ++i) {
      h.post(i % 2 ? "answerCall" : "reportCallEnded", {{"callId", std::to_string(i)}});
      h.post("getCallMonitorState");
    }
  });
  // The clock reaches every ring timeout while the web layer is at it.
  for (int step = 0; step < 46; ++step) h.sim.mainLoop.advance(1);
  web.join();
  h.waitIdle();

  std::set<std::string> missed;
  for (const auto& e : h.outbound.events()) {
    if (e.name == "callAction" && e.data["action"] == "missed") {
      ASSERT_TRUE(missed.insert(e.data["callId"].get<std::string>()).second)
          << "missed twice: " << e.data.dump();
    }
  }
  // Those the web layer ended before their timeout were not missed; the rest were.
  std::size_t unanswered = 0;
  for (const auto& end : h.recorded("provider", "reportCallEnded")) {
    unanswered += end["args"][1] == 3;
  }
  EXPECT_EQ(unanswered, missed.size());
  EXPECT_GT(missed.size(), 0u) << "the answered ones ring out, their answers never carried out";
  EXPECT_EQ(h.outbound.answers().size(), 1u + 2u * kCalls);
}

}  // namespace
