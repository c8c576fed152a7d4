// The plugin's monitor methods and its event hookup at load.
#include <gtest/gtest.h>

#include "shell/Bridge.h"
#include "tests/support/PluginHarness.h"

namespace brevora::test {
namespace {

using shell::Value;

// Drives the call monitor through plugin calls on a PluginHarness and checks the answers, the
// recorded platform operations and the events that come out. A typical test starts monitoring,
// lets the simulated push registry or call provider act, then reads the effect back through
// another call or the harness's recordings. The provider comes into being when monitoring starts,
// so tests that act through it start monitoring first: by call, by the stored flag or on the
// monitor itself. resolvedData unwraps an answer; without one it notes a test failure and returns
// null instead of reading an empty optional.
Value resolvedData(const std::optional<shell::Answer>& answer) {
  EXPECT_TRUE(answer);
  if (!answer) return nullptr;
  EXPECT_TRUE(answer->resolved) << answer->message;
  return answer->data;
}

std::vector<shell::Event> eventsNamed(const RecordingOutbound& out, const std::string& name) {
  std::vector<shell::Event> found;
  for (auto& e : out.events()) {
    if (e.name == name) found.push_back(e);
  }
  return found;
}

// options is the call's argument without callId, which the test adds itself; raw is the number
// expected to reach the provider.
struct ReasonCase {
  const char* name;
  Value options;
  int raw;
};

class ReportCallEndedReason : public ::testing::TestWithParam<ReasonCase> {};

// No push has shown c1, so the recorded UUID comes from the id alone: stableUUID gives the same
// value for the same id. Monitoring is started first because without a provider nothing would be
// recorded.
TEST_P(ReportCallEndedReason, MapsExactlyAndCaseSensitively) {
  PluginHarness h;
  h.call("startCallMonitor");
  Value options = GetParam().options;
  options["callId"] = "c1";
  EXPECT_EQ(resolvedData(h.call("reportCallEnded", options)), Value::object());
  auto ended = h.recorded("provider", "reportCallEnded");
  ASSERT_EQ(ended.size(), 1u);
  EXPECT_EQ(ended[0]["args"], (Value{CallMonitor::stableUUID("c1").uuidString(), GetParam().raw}));
}

// Exact spellings map to their own number, "declined" to 5 for example. A different case, a
// trailing space, an empty, missing or non-string reason falls back to 2, the number that
// "remoteEnded" has as well.
INSTANTIATE_TEST_SUITE_P(
    Reasons, ReportCallEndedReason,
    ::testing::Values(ReasonCase{"Unanswered", {{"reason", "unanswered"}}, 3},
                      ReasonCase{"Declined", {{"reason", "declined"}}, 5},
                      ReasonCase{"Failed", {{"reason", "failed"}}, 1},
                      ReasonCase{"RemoteEnded", {{"reason", "remoteEnded"}}, 2},
                      ReasonCase{"CapitalDeclined", {{"reason", "Declined"}}, 2},
                      ReasonCase{"UpperFailed", {{"reason", "FAILED"}}, 2},
                      ReasonCase{"TrailingSpace", {{"reason", "declined "}}, 2},
                      ReasonCase{"Empty", {{"reason", ""}}, 2},
                      ReasonCase{"Absent", Value::object(), 2},
                      ReasonCase{"NotAString", {{"reason", 5}}, 2}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(CallMonitorMethods, ReportCallEndedWithoutUsableCallIdResolvesAndEndsNothing) {
  PluginHarness h;
  h.call("startCallMonitor");
  // The provider is live here, so it is the id that stops the call. The number 12 is not turned
  // into text, unlike a numeric callId in a push.
  for (Value options : {Value::object(), Value{{"callId", ""}}, Value{{"callId", 12}}}) {
    EXPECT_EQ(resolvedData(h.call("reportCallEnded", options)), Value::object()) << options;
  }
  EXPECT_TRUE(h.recorded("provider", "reportCallEnded").empty());
}

TEST(CallMonitorMethods, StartResolvesWithTheSnapshotAlsoWhenAlreadyRunning) {
  PluginHarness h;
  Value running = {
      {"supported", true}, {"monitoring", true}, {"pushKitToken", ""}, {"calls", Value::array()}};
  EXPECT_EQ(resolvedData(h.call("startCallMonitor")), running);
  EXPECT_EQ(resolvedData(h.call("startCallMonitor")), running);
  // The second start answered with the same snapshot but built nothing new.
  EXPECT_EQ(h.sim.callProviders.providersCreated(), 1u);
}

TEST(CallMonitorMethods, StopKeepsTheLastToken) {
  PluginHarness h;
  h.call("startCallMonitor");
  // The bytes 0A FF read back as "0aff", and stopping changes monitoring to false without touching
  // them.
  h.sim.pushRegistries.deliverCredentials({0x0A, 0xFF});
  EXPECT_EQ(resolvedData(h.call("stopCallMonitor")), Value::object());
  EXPECT_EQ(resolvedData(h.call("getCallMonitorState")), (Value{{"supported", true},
                                                                {"monitoring", false},
                                                                {"pushKitToken", "0aff"},
                                                                {"calls", Value::array()}}));
}

TEST(CallMonitorMethods, InvalidatedTokenReadsEmpty) {
  PluginHarness h;
  h.call("startCallMonitor");
  h.sim.pushRegistries.deliverCredentials({0x0A, 0xFF});
  h.sim.pushRegistries.deliverInvalidation();
  EXPECT_EQ(resolvedData(h.call("getCallMonitorState"))["pushKitToken"], "");
}

TEST(CallMonitorMethods, ConsumeGivesTheActionThenAnEmptyObject) {
  PluginHarness h;
  EXPECT_EQ(resolvedData(h.call("consumeCallAction")), Value::object());
  h.call("startCallMonitor");
  // The call screen hands back just a UUID, and the monitor finds the call id through this entry.
  // A push would have written it; none was delivered here, which is also why callerName stays
  // empty below.
  h.store.setString(h.monitor->pendingKeyPrefix + CallMonitor::stableUUID("c1").uuidString(), "c1");
  h.sim.callProviders.answer(CallMonitor::stableUUID("c1"));
  EXPECT_EQ(resolvedData(h.call("consumeCallAction")),
            (Value{{"callId", "c1"}, {"action", "answer"}, {"caller", ""}, {"callerName", ""}}));
  EXPECT_EQ(resolvedData(h.call("consumeCallAction")), Value::object());
}

TEST(CallMonitorMethods, AnswerCallAnswersOnlyACallThatRings) {
  PluginHarness h;
  h.call("startCallMonitor");
  bool handled = false;
  h.sim.pushRegistries.deliverIncomingPush({{"callId", "c1"}, {"caller", "Ann"}}, "voip",
                                           [&handled] { handled = true; });
  // Waits for the report to finish, so that handled can be read and c1 is ringing before the calls
  // below.
  h.sim.callProviders.waitIdle();
  ASSERT_TRUE(handled);
  // A missing, non-string or unknown id resolves with ringing false and asks nothing of the
  // provider, so the one answerCall recorded at the end belongs to c1.
  for (Value options : {Value::object(), Value{{"callId", 1}}, Value{{"callId", "c2"}}}) {
    EXPECT_EQ(resolvedData(h.call("answerCall", options)), (Value{{"ringing", false}})) << options;
  }
  EXPECT_EQ(resolvedData(h.call("answerCall", {{"callId", "c1"}})), (Value{{"ringing", true}}));
  EXPECT_EQ(h.recorded("provider", "answerCall").size(), 1u);
}

TEST(CallMonitorMethods, EventsBeforeLoadAreLostButActionsStay) {
  // The hook runs before the plugin has set its event handler: the token and answer events have
  // nowhere to go, while the answer also enters the queue and waits there.
  PluginHarness h(true, [](PluginHarness& early) {
    early.monitor->start();
    early.sim.pushRegistries.deliverCredentials({0x01});
    early.sim.callProviders.answer(CallMonitor::stableUUID("x"));
  });
  EXPECT_TRUE(h.outbound.events().empty());
  EXPECT_EQ(resolvedData(h.call("consumeCallAction"))["action"], "answer");

  // After load each event reaches the web layer once, its dictionary unchanged.
  h.sim.pushRegistries.deliverCredentials({0x0A, 0xFF});
  auto tokens = eventsNamed(h.outbound, "pushKitToken");
  // One event, not two: the token 01 delivered before load is not sent again.
  ASSERT_EQ(tokens.size(), 1u);
  EXPECT_EQ(tokens[0].plugin, "BrevoraRtc");
  EXPECT_EQ(tokens[0].data, (Value{{"token", "0aff"}, {"type", "voip"}}));
}

TEST(CallMonitorMethods, EventWithoutListenerIsDropped) {
  PluginHarness h(false);
  h.call("startCallMonitor");
  h.sim.callProviders.activateAudio();
  EXPECT_TRUE(h.outbound.events().empty());
  // The activation before this point is not kept for a late listener, so the count below is 1,
  // from the second activation.
  h.plugin->addListener("callKitAudioActivated", "web");
  h.sim.callProviders.activateAudio();
  EXPECT_EQ(eventsNamed(h.outbound, "callKitAudioActivated").size(), 1u);
}

TEST(CallMonitorMethods, FlagStoredByAnEarlierRunRestartsMonitoringAtLoad) {
  PluginHarness h(
      true, [](PluginHarness& early) { early.store.setBool(early.monitor->monitoringKey, true); });
  EXPECT_TRUE(h.monitor->fieldsSnapshot().started);
  EXPECT_EQ(h.recorded("provider", "init").size(), 1u);
  EXPECT_EQ(h.recorded("pushRegistry", "setDesiredPushTypes").at(0)["args"],
            Value::array({"voip"}));
  // No plugin call was made, so the start seen above came from loading.
  EXPECT_TRUE(h.outbound.answers().empty());
}

TEST(CallMonitorMethods, NoFlagNoStartAtLoad) {
  PluginHarness h;
  EXPECT_FALSE(h.monitor->fieldsSnapshot().started);
  EXPECT_TRUE(h.recorded("provider").empty());
}

// A second plugin instance on the same monitor, behind a bridge of its own.
struct SecondPlugin {
  explicit SecondPlugin(PluginHarness& h) : bridge(outbound) {
    bridge.registerPlugins(
        {{"BrevoraRtcPlugin", [&h] { return std::make_shared<BrevoraRtcPlugin>(h.services()); }}});
    // An event without a listener is dropped, which would look the same as the second instance not
    // getting it.
    for (const auto& name : bridge.plugins().at(0)->eventNames()) {
      bridge.plugins().at(0)->addListener(name, "second");
    }
  }
  // Declared before bridge, which is built from it, so it is constructed first and destroyed last.
  RecordingOutbound outbound;
  shell::Bridge bridge;
};

TEST(CallMonitorMethods, SecondLoadedInstanceTakesOverTheEvents) {
  PluginHarness h;
  h.call("startCallMonitor");
  {
    // The inner scope destroys the second instance while the monitor and the first plugin live on.
    SecondPlugin second(h);
    h.sim.callProviders.activateAudio();
    EXPECT_TRUE(eventsNamed(h.outbound, "callKitAudioActivated").empty());
    EXPECT_EQ(eventsNamed(second.outbound, "callKitAudioActivated").size(), 1u);
  }
  // The sink refers to the gone instance weakly: it does nothing, and the first stays silent.
  h.sim.callProviders.activateAudio();
  // The handler stays installed after its plugin has gone; nothing hands the events back to the
  // first instance.
  EXPECT_TRUE(h.monitor->fieldsSnapshot().hasEventHandler);
  EXPECT_TRUE(eventsNamed(h.outbound, "callKitAudioActivated").empty());
}

}  // namespace
}  // namespace brevora::test
