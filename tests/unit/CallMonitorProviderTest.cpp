// What the user does on the system call screen, and ending calls from the web layer.
#include <gtest/gtest.h>

#include "tests/unit/MonitorFixture.h"

namespace brevora::test {
namespace {

using Json = nlohmann::json;
using platform::CallEndedReason;

// Checks how requests from the call screen become actions, and how a call is ended by its id.
// SetUp installs an event sink and starts the monitor; reported delivers a push and returns the
// UUID the call was shown under, which the simulated provider then answers or ends. The resulting
// action goes to the sink, if one is set, and into a queue that consumeAction empties in order of
// arrival. The last test uses the plain MonitorFixture, without that start, to cover a missing
// provider.
class CallMonitorProvider : public MonitorFixture {
 protected:
  void SetUp() override {
    installSink();
    monitor->start();
  }
  platform::Uuid reported(const std::string& callId) {
    auto text = push({{"callId", callId}});
    EXPECT_TRUE(text);
    return *platform::Uuid::parse(text.value_or(""));
  }
  // Answer and decline keep "caller" empty; the name the push carried is "callerName".
  static Json action(const std::string& callId, const std::string& kind,
                     const std::string& name = "Brevora") {
    return {{"callId", callId}, {"action", kind}, {"caller", ""}, {"callerName", name}};
  }
};

TEST_F(CallMonitorProvider, AnswerThenHangUpQueuesAnswerThenDeclineForTheCall) {
  auto uuid = reported("c7");
  EXPECT_TRUE(sim.callProviders.answer(uuid).fulfilled);
  // Hanging up an answered call gives the same "decline" as ending one that was not answered.
  EXPECT_TRUE(sim.callProviders.end(uuid).fulfilled);

  EXPECT_EQ(recorded("provider", "fulfill").at(0)["args"], (Json{"answer", uuid.uuidString()}));
  EXPECT_EQ(recorded("provider", "fulfill").at(1)["args"], (Json{"end", uuid.uuidString()}));
  auto sent = events();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0], (std::pair<std::string, Json>{"callAction", action("c7", "answer")}));
  EXPECT_EQ(sent[1], (std::pair<std::string, Json>{"callAction", action("c7", "decline")}));
  EXPECT_EQ(monitor->consumeAction(), action("c7", "answer"));
  EXPECT_EQ(monitor->consumeAction(), action("c7", "decline"));
}

TEST_F(CallMonitorProvider, CallReportedWithoutIdIsAnsweredWithAnEmptyCallId) {
  auto text = push({{"caller", "Ann"}});
  ASSERT_TRUE(text);
  EXPECT_TRUE(sim.callProviders.answer(*platform::Uuid::parse(*text)).fulfilled);
  // Without an id no mapping was stored, so the UUID leads to an empty callId, while the name from
  // the push is still known.
  EXPECT_EQ(monitor->consumeAction(), action("", "answer", "Ann"));
}

TEST_F(CallMonitorProvider, AnswerWithoutSinkIsFulfilledAndWaitsInTheQueue) {
  // An empty handler removes the sink that SetUp installed.
  monitor->setEventHandler({});
  auto uuid = reported("c1");
  EXPECT_TRUE(sim.callProviders.answer(uuid).fulfilled);
  EXPECT_TRUE(events().empty());
  EXPECT_EQ(monitor->consumeAction(), action("c1", "answer"));
}

TEST_F(CallMonitorProvider, RequestsStillArriveAfterStop) {
  auto uuid = reported("c1");
  // Stopping keeps the provider, so a call already on screen can still be ended and its id found.
  monitor->stop();
  EXPECT_TRUE(sim.callProviders.end(uuid).fulfilled);
  EXPECT_EQ(monitor->consumeAction(), action("c1", "decline"));
}

TEST_F(CallMonitorProvider, AudioActivationAndDeactivationAreEvents) {
  sim.callProviders.activateAudio();
  sim.callProviders.deactivateAudio();
  EXPECT_EQ(events(), (std::vector<std::pair<std::string, Json>>{
                          {"callKitAudioActivated", Json::object()},
                          {"callKitAudioDeactivated", Json::object()}}));
  // Activation is passed on as an event; the monitor performs no audio session operation of its
  // own.
  EXPECT_TRUE(opsOf({"audioSession"}).empty());
}

TEST_F(CallMonitorProvider, ResetChangesNothing) {
  auto uuid = reported("c1");
  sim.pushRegistries.deliverCredentials({0x0A, 0xFF});
  sim.callProviders.answer(uuid);
  // Taken once a token, a mapping and a queued answer exist, so that anything cleared by the reset
  // would show up.
  auto before = monitor->fieldsSnapshot();
  auto eventsBefore = events().size();

  EXPECT_TRUE(sim.callProviders.reset());

  auto after = monitor->fieldsSnapshot();
  EXPECT_EQ(after.pendingActions, before.pendingActions);
  EXPECT_EQ(after.pushToken, "0aff");
  EXPECT_EQ(after.started, before.started);
  EXPECT_TRUE(after.hasProvider && after.hasRegistry);
  EXPECT_EQ(events().size(), eventsBefore);
  EXPECT_EQ(store.stringForKey(monitor->pendingKeyPrefix + uuid.uuidString()), "c1");
}

TEST_F(CallMonitorProvider, ReportCallEndedEndsExactlyTheCallThePushShowed) {
  auto uuid = reported("server-9");
  monitor->reportCallEnded("server-9", CallEndedReason::Unanswered);
  // The UUID is derived from "server-9" again and equals the one the push used; 3 is the number
  // recorded for Unanswered.
  EXPECT_EQ(recorded("provider", "reportCallEnded").at(0)["args"], (Json{uuid.uuidString(), 3}));
  // The mapping stays and nothing is queued or sent.
  EXPECT_EQ(store.stringForKey(monitor->pendingKeyPrefix + uuid.uuidString()), "server-9");
  EXPECT_TRUE(monitor->consumeAction().empty());
  EXPECT_TRUE(events().empty());
}

TEST_F(CallMonitorProvider, ReportCallEndedWithEmptyIdDoesNothing) {
  // SetUp has started the monitor, so it is the empty id and not a missing provider that stops
  // this.
  monitor->reportCallEnded("", CallEndedReason::Failed);
  EXPECT_TRUE(recorded("provider", "reportCallEnded").empty());
}

TEST_F(MonitorFixture, ReportCallEndedBeforeAnyStartDoesNothing) {
  monitor->reportCallEnded("c1", CallEndedReason::RemoteEnded);
  // The whole recorder is empty: the request does not create a provider as a side effect.
  EXPECT_TRUE(sim.recorder.snapshot().empty());
}

}  // namespace
}  // namespace brevora::test
