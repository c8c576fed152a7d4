// The monitor's own state: the call-id UUID, the action queue, event emission and the snapshot.
#include <gtest/gtest.h>

#include <cstdlib>
#include <thread>

#include "tests/unit/MonitorFixture.h"

namespace brevora::test {
namespace {

using Json = nlohmann::json;

struct UuidCase {
  const char* callId;
  const char* uuid;
};

class StableUuid : public ::testing::TestWithParam<UuidCase> {};

// The digest is SHA-256: "abc" gives BA7816BF 8F01CFEA 414140DE 5DAE2223 as its first sixteen
// bytes. Unchanged means that no UUID version or variant bits are set; the third group stays CFEA,
// where a version 4 UUID would start it with a 4.
TEST_P(StableUuid, IsTheFirstSixteenDigestBytesUnchanged) {
  EXPECT_EQ(CallMonitor::stableUUID(GetParam().callId).uuidString(), GetParam().uuid);
}

// In the last two cases the same visible word is C3 A9 for the composed letter and 65 CC 81 for
// the decomposed one. Nothing normalizes them, so a caller must send the same bytes each time to
// reach the same call.
INSTANTIATE_TEST_SUITE_P(
    CallIds, StableUuid,
    ::testing::Values(UuidCase{"abc", "BA7816BF-8F01-CFEA-4141-40DE5DAE2223"},
                      UuidCase{"42", "73475CB4-0A56-8E8D-A8A0-45CED110137E"},
                      // UTF-8 bytes as given: composed and decomposed forms differ.
                      UuidCase{"caf\u00e9", "850F7DC4-3910-FF89-0F88-79C0ED26FE69"},
                      UuidCase{"cafe\u0301", "81EF060B-CD98-ADC7-824E-B5C1ADA83C32"}));

// Starts the base fixture's monitor but installs no sink; a test that looks at events does that
// itself.
class CallMonitorState : public MonitorFixture {
 protected:
  void SetUp() override { monitor->start(); }

  // An answer on the call screen for a call whose id is mapped.
  void answer(const std::string& callId) {
    // The call screen hands back only a UUID, so the stored mapping is what leads to the call id.
    // No ring push is made, which is why the caller names in these tests are empty.
    mapCall(callId);
    // A failed ASSERT returns from this helper only; the test that called it goes on.
    ASSERT_TRUE(sim.callProviders.answer(uuidOf(callId)).fulfilled);
  }
};

TEST_F(CallMonitorState, QueueKeepsTheTwentyNewestAndHandsThemOutOldestFirst) {
  installSink();
  for (int i = 1; i <= 21; ++i) answer("call-" + std::to_string(i));

  // Each event is the action just queued, also once the full queue dropped its oldest.
  auto sent = events();
  // The limit of twenty holds for the queue, not for events: 21 answers send 21 events, while
  // call-1 is dropped from the queue and call-2 becomes the oldest.
  ASSERT_EQ(sent.size(), 21u);
  EXPECT_EQ(sent.back().first, "callAction");
  EXPECT_EQ(
      sent.back().second,
      (Json{{"callId", "call-21"}, {"action", "answer"}, {"caller", ""}, {"callerName", ""}}));
  EXPECT_EQ(monitor->fieldsSnapshot().pendingActions, 20u);

  for (int i = 2; i <= 21; ++i) {
    EXPECT_EQ(monitor->consumeAction(), (Json{{"callId", "call-" + std::to_string(i)},
                                              {"action", "answer"},
                                              {"caller", ""},
                                              {"callerName", ""}}));
  }
  // An empty queue gives an empty object and not null, so a caller can tell it from an action by
  // its missing fields.
  Json empty = monitor->consumeAction();
  EXPECT_TRUE(empty.is_object());
  EXPECT_TRUE(empty.empty());
}

TEST_F(CallMonitorState, WithoutASinkTheActionIsStillQueued) {
  answer("quiet");
  EXPECT_TRUE(events().empty());
  EXPECT_EQ(monitor->consumeAction()["callId"], "quiet");
}

TEST_F(CallMonitorState, UnmappedOrEmptyMappingGivesAnEmptyCallId) {
  // A key with an empty value, as against no key at all for "never-reported"; both must come out
  // the same.
  store.setString(monitor->pendingKeyPrefix + uuidOf("blank").uuidString(), "");
  sim.callProviders.answer(uuidOf("never-reported"));
  sim.callProviders.answer(uuidOf("blank"));
  // A drained queue would give null for callId, which is not equal to "", so these two lines also
  // prove that both answers were queued.
  EXPECT_EQ(monitor->consumeAction()["callId"], "");
  EXPECT_EQ(monitor->consumeAction()["callId"], "");
}

TEST_F(CallMonitorState, SinkIsReplacedAndAnEmptyOneDropsEvents) {
  int first = 0;
  int second = 0;
  monitor->setEventHandler([&](const std::string&, const Json&) { ++first; });
  monitor->setEventHandler([&](const std::string&, const Json&) { ++second; });
  sim.callProviders.activateAudio();
  // An empty function removes the sink, so the second activation reaches neither counter and
  // second stays at 1.
  monitor->setEventHandler({});
  sim.callProviders.activateAudio();
  EXPECT_EQ(first, 0);
  EXPECT_EQ(second, 1);
}

// Uses the base fixture directly, so nothing has called start() yet.
TEST_F(MonitorFixture, SnapshotOnAFreshInstall) {
  EXPECT_EQ(monitor->currentState(), (Json{{"supported", true},
                                           {"monitoring", false},
                                           {"pushKitToken", ""},
                                           {"calls", Json::array()}}));
}

TEST_F(MonitorFixture, SnapshotReadsTheStoredFlagNotTheRunningState) {
  monitor->start();
  // Each byte becomes two lower-case hex digits with its leading zero kept: 0A FF reads "0aff".
  ASSERT_TRUE(sim.pushRegistries.deliverCredentials({0x0A, 0xFF}));
  EXPECT_EQ(monitor->currentState(), (Json{{"supported", true},
                                           {"monitoring", true},
                                           {"pushKitToken", "0aff"},
                                           {"calls", Json::array()}}));

  // Changes the stored flag behind the running monitor's back: the snapshot follows the store,
  // while started shows that the monitor itself still runs.
  store.setBool(monitor->monitoringKey, false);
  EXPECT_EQ(monitor->currentState()["monitoring"], false);
  EXPECT_TRUE(monitor->fieldsSnapshot().started);

  monitor->stop();
  // Stopping clears the monitoring flag but keeps the push token.
  EXPECT_EQ(monitor->currentState(), (Json{{"supported", true},
                                           {"monitoring", false},
                                           {"pushKitToken", "0aff"},
                                           {"calls", Json::array()}}));
}

// In a fresh process of its own: the shared instance is process-wide state.
int sharedInstanceCheck() {
  // Every failing step returns its own number, which becomes the child's exit code and tells which
  // step broke; 0 means all of them held.
  try {
    CallMonitor::shared();
    return 1;  // usable before its services were chosen
  } catch (const std::logic_error&) {
  }
  // Static because the shared instance goes on using them after this function returns.
  static platform::sim::SimPlatform sim;
  static platform::InMemoryKeyValueStore store;
  MonitorServices services{store, sim.pushRegistries, sim.callProviders, sim.mainLoop,
                           sim.deviceLog};
  if (!CallMonitor::configure(services)) return 2;
  // Sized before any thread starts, so the slots do not move. Each thread writes only its own slot
  // and all are joined before the comparison, so no lock is needed.
  std::vector<CallMonitor*> seen(8);
  std::vector<std::thread> threads;
  for (auto& slot : seen) threads.emplace_back([&slot] { slot = &CallMonitor::shared(); });
  for (auto& t : threads) t.join();
  for (auto* m : seen) {
    if (m != seen.front()) return 3;
  }
  if (CallMonitor::configure(services)) return 4;  // the first choice stays
  // The shared instance can take the delegate roles (they need an owner of the monitor).
  seen.front()->start();
  if (!sim.pushRegistries.deliverCredentials({1})) return 5;
  if (seen.front()->currentState()["pushKitToken"] != "01") return 6;
  return 0;
}

TEST(CallMonitorShared, OneInstanceFromManyThreadsOnceConfigured) {
  // This style runs the test binary anew for the child, so no earlier test can have configured the
  // shared instance there.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // _Exit leaves without running static destructors or exit handlers, so the code comes from the
  // check alone. The empty pattern accepts any error output.
  EXPECT_EXIT(std::_Exit(sharedInstanceCheck()), ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace brevora::test
