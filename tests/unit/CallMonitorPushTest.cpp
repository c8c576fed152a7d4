// Switching monitoring on and off, the push token, and incoming pushes shown as calls.
#include <gtest/gtest.h>

#include <cstdint>

#include "tests/unit/MonitorFixture.h"

namespace brevora::test {
namespace {

using Json = nlohmann::json;

// Exercises switching monitoring on and off, tokens and pushes against simulated platform services
// that record what is asked of them. Starting stores the flag and builds a provider and a push
// registry; stopping clears the flag and drops the registry but keeps the provider. A "voip" push
// stores a mapping from UUID to call id if it has an id, reports a call, ends it if the flag is
// off, then runs the completion handler. Tests on CallMonitorPush begin with a sink and a started
// monitor, those on MonitorFixture with neither.
class CallMonitorPush : public MonitorFixture {
 protected:
  void SetUp() override {
    installSink();
    monitor->start();
  }
  // After a start and one push with an id the store holds two entries, the flag and the mapping,
  // and this gives 1. After a push without an id it gives 0.
  std::size_t mappingEntries() {
    // Everything in the store but the monitoring flag is a mapping entry.
    return store.size() - (store.contains(monitor->monitoringKey) ? 1 : 0);
  }
};

struct PayloadCase {
  const char* name;
  Json payload;
  const char* callId;  // "" when none is read
  const char* caller;
};

// WithParamInterface adds the parameter alone; TestWithParam would bring in a second testing::Test
// base beside the fixture's.
class PushPayload : public CallMonitorPush, public ::testing::WithParamInterface<PayloadCase> {};

TEST_P(PushPayload, CallIdAndCallerText) {
  const auto& c = GetParam();
  auto uuid = push(c.payload);
  ASSERT_TRUE(uuid);

  auto report = recorded("provider", "reportNewIncomingCall").at(0)["args"];
  EXPECT_EQ(report[0], *uuid);
  // The caller text goes in twice, as the handle's value and as the displayed name.
  EXPECT_EQ(report[1], (Json{{"remoteHandle", {{"type", 2}, {"value", c.caller}}},
                             {"localizedCallerName", c.caller},
                             {"hasVideo", false},
                             {"supportsHolding", true},
                             {"supportsDTMF", true},
                             {"supportsGrouping", false},
                             {"supportsUngrouping", false}}));
  // An id makes the UUID predictable and gives the store something to map it to. Without one the
  // UUID is random and no entry is written.
  if (std::string(c.callId).empty()) {
    EXPECT_EQ(mappingEntries(), 0u);
  } else {
    EXPECT_EQ(*uuid, uuidOf(c.callId).uuidString());
    EXPECT_EQ(store.stringForKey(monitor->pendingKeyPrefix + *uuid), c.callId);
  }
  // The mapping is what an answer finds.
  sim.callProviders.answer(*platform::Uuid::parse(*uuid));
  EXPECT_EQ(monitor->consumeAction()["callId"], c.callId);
}

// The text comes from caller, then callee, then "Brevora", and presence decides, not content: an
// empty caller beats the callee "Bob" and gives "". Values that are not strings become compact
// JSON, so 7.5 gives "7.5" and null gives "null". An empty callId counts as none.
INSTANTIATE_TEST_SUITE_P(
    Payloads, PushPayload,
    ::testing::Values(
        PayloadCase{
            "CallerWins", {{"callId", "c1"}, {"caller", "Ann"}, {"callee", "Bob"}}, "c1", "Ann"},
        PayloadCase{"CalleeWithoutCaller", {{"callId", "c1"}, {"callee", "Bob"}}, "c1", "Bob"},
        PayloadCase{"NeitherGivesBrevora", {{"callId", "c1"}}, "c1", "Brevora"},
        PayloadCase{"EmptyCallerIsPresent",
                    {{"callId", "c1"}, {"caller", ""}, {"callee", "Bob"}},
                    "c1",
                    ""},
        PayloadCase{"NumericCallId", {{"callId", 42}}, "42", "Brevora"},
        PayloadCase{"NonStringCallerAsJson", {{"callId", "c1"}, {"caller", 7.5}}, "c1", "7.5"},
        PayloadCase{"NullCallerIsPresent", {{"callId", "c1"}, {"caller", nullptr}}, "c1", "null"},
        PayloadCase{
            "ObjectCallerCompact", {{"callId", "c1"}, {"caller", {{"n", 1}}}}, "c1", "{\"n\":1}"},
        PayloadCase{"NoCallId", {{"caller", "Ann"}}, "", "Ann"},
        PayloadCase{"EmptyCallId", {{"callId", ""}}, "", "Brevora"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(CallMonitorPush, WithoutCallIdEachPushGetsARandomUuid) {
  auto first = push({{"caller", "Ann"}});
  auto second = push({{"caller", "Ann"}});
  ASSERT_TRUE(first && second);
  EXPECT_NE(*first, *second);
  // Deriving the UUID from the empty id would give both pushes the same one, and two calls would
  // look like one.
  EXPECT_NE(*first, uuidOf("").uuidString());
  EXPECT_EQ(mappingEntries(), 0u);
}

TEST_F(CallMonitorPush, OtherPushTypeCompletesAtOnceAndReportsNothing) {
  bool ran = false;
  ASSERT_TRUE(
      sim.pushRegistries.deliverIncomingPush({{"callId", "c1"}}, "other", [&ran] { ran = true; }));
  EXPECT_TRUE(ran);  // before delivery returned, on this thread
  EXPECT_TRUE(recorded("provider", "reportNewIncomingCall").empty());
  // The type is checked before the mapping is written, so a push of another type leaves no entry
  // behind.
  EXPECT_EQ(mappingEntries(), 0u);
}

TEST_F(CallMonitorPush, MonitoringOffEndsTheCallBeforeTheCompletionHandler) {
  // Clears the flag behind the monitor's back: the registry is still live, so the push arrives
  // although monitoring is stored as off.
  store.setBool(monitor->monitoringKey, false);
  auto uuid = push({{"callId", "late"}});
  ASSERT_TRUE(uuid);
  // The call is reported even though it is unwanted, then ended with 5. The handler tells the
  // system that the push is dealt with, so the end has to go out before it.
  EXPECT_EQ(opsOf({"provider", "push"}),
            (std::vector<std::string>{"provider.init", "provider.reportNewIncomingCall",
                                      "provider.reportCallEnded", "push.completion"}));
  EXPECT_EQ(recorded("provider", "reportCallEnded").at(0)["args"], (Json{*uuid, 5}));
}

TEST_F(CallMonitorPush, MonitoringOnLeavesTheCallOnScreen) {
  push({{"callId", "c1"}});
  EXPECT_TRUE(recorded("provider", "reportCallEnded").empty());
}

struct RefusalCase {
  const char* name;
  bool monitoring;
};

class RefusedReport : public CallMonitorPush, public ::testing::WithParamInterface<RefusalCase> {};

TEST_P(RefusedReport, IsOnlyLoggedAndTheHandlerStillRuns) {
  store.setBool(monitor->monitoringKey, GetParam().monitoring);
  // Makes the next report complete with this failure text, which then appears at the end of the
  // log line.
  sim.callProviders.failNextReport("Call screen busy");
  auto uuid = push({{"callId", "c1"}});  // waits for the handler
  ASSERT_TRUE(uuid);
  EXPECT_EQ(sim.deviceLog.lines(),
            std::vector<std::string>{"Brevora CallKit report failed: Call screen busy"});
  EXPECT_TRUE(events().empty());
  EXPECT_TRUE(monitor->consumeAction().empty());
  // The mapping was written before the report and is not taken back when the report is refused.
  EXPECT_EQ(store.stringForKey(monitor->pendingKeyPrefix + *uuid), "c1");
  // The end step runs after a refusal too.
  EXPECT_EQ(recorded("provider", "reportCallEnded").size(), GetParam().monitoring ? 0u : 1u);
  // push already waited for one run of the handler; the refusal must not lead to another.
  EXPECT_EQ(sim.pushRegistries.extraCompletionRuns(), 0u);
}

INSTANTIATE_TEST_SUITE_P(Flag, RefusedReport,
                         ::testing::Values(RefusalCase{"MonitoringOn", true},
                                           RefusalCase{"MonitoringOff", false}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(MonitorFixture, StartTwiceBuildsOneProviderAndRegistryButRewritesTheFlag) {
  monitor->start();
  // Cleared directly so that the second start has something to repair: returning early before the
  // flag is written would leave it false.
  store.setBool(monitor->monitoringKey, false);
  monitor->start();
  EXPECT_TRUE(store.boolForKey(monitor->monitoringKey));
  EXPECT_EQ(sim.callProviders.providersCreated(), 1u);
  EXPECT_EQ(sim.pushRegistries.registriesCreated(), 1u);
  // Two starts leave one set of operations. The provider comes before the registry, so a push that
  // arrives once the types are set finds a provider to report to.
  EXPECT_EQ(opsOf({"provider", "pushRegistry"}),
            (std::vector<std::string>{"provider.init", "pushRegistry.init",
                                      "pushRegistry.setDesiredPushTypes"}));
  EXPECT_EQ(recorded("provider", "init").at(0)["args"],
            (Json::array({{{"localizedName", "Brevora"},
                           {"supportsVideo", false},
                           {"maximumCallsPerCallGroup", 2},
                           {"maximumCallGroups", 2},
                           {"supportedHandleTypes", {1, 2}},
                           {"includesCallsInRecents", true}}})));
  EXPECT_EQ(recorded("pushRegistry", "init").at(0)["args"], Json::array({"main"}));
  EXPECT_EQ(recorded("pushRegistry", "setDesiredPushTypes").at(0)["args"], Json::array({"voip"}));
}

TEST_F(MonitorFixture, StopThenStartBuildsAFreshProviderAndRegistry) {
  installSink();
  monitor->start();
  sim.pushRegistries.deliverCredentials({0x01, 0x02});
  monitor->stop();

  EXPECT_FALSE(store.boolForKey(monitor->monitoringKey));
  // The list holds ["voip"] from the start and then the empty one, by which stopping withdraws
  // from pushes before it lets the registry go.
  EXPECT_EQ(recorded("pushRegistry", "setDesiredPushTypes").back()["args"], Json::array());
  auto stopped = monitor->fieldsSnapshot();
  EXPECT_FALSE(stopped.started);
  EXPECT_FALSE(stopped.hasRegistry);
  EXPECT_TRUE(stopped.hasProvider);  // calls already on screen keep working
  EXPECT_EQ(stopped.pushToken, "0102");
  EXPECT_FALSE(sim.pushRegistries.hasLiveRegistry());

  monitor->start();
  // The provider kept over the stop is replaced, not reused, so both counts reach 2.
  EXPECT_EQ(sim.callProviders.providersCreated(), 2u);
  EXPECT_EQ(sim.pushRegistries.registriesCreated(), 2u);
  // start itself sends no token; the platform's credentials callback does.
  EXPECT_EQ(events().size(), 1u);
  sim.pushRegistries.deliverCredentials({0x01, 0x02});
  ASSERT_EQ(events().size(), 2u);
  EXPECT_EQ(events().back(),
            (std::pair<std::string, Json>{"pushKitToken", {{"token", "0102"}, {"type", "voip"}}}));
}

TEST_F(MonitorFixture, StopBeforeAnyStartOnlyStoresTheFlag) {
  store.setBool(monitor->monitoringKey, true);
  monitor->stop();
  EXPECT_FALSE(store.boolForKey(monitor->monitoringKey));
  // The flag is written even though nothing runs, and no platform object is built just to be
  // stopped.
  EXPECT_TRUE(sim.recorder.snapshot().empty());
}

TEST_F(MonitorFixture, StartIfPreviouslyEnabledFollowsTheStoredFlag) {
  monitor->startIfPreviouslyEnabled();
  EXPECT_EQ(sim.callProviders.providersCreated(), 0u);
  store.setBool(monitor->monitoringKey, true);
  // The same call as above now builds a provider; the stored flag is the sole difference.
  monitor->startIfPreviouslyEnabled();
  EXPECT_EQ(sim.callProviders.providersCreated(), 1u);
  EXPECT_TRUE(monitor->fieldsSnapshot().started);
}

// With "ab" and 32 this gives 64 characters, the hex text of 32 bytes of AB. A count of zero or
// less gives an empty string.
std::string repeated(const std::string& text, int times) {
  std::string out;
  for (int i = 0; i < times; ++i) out += text;
  return out;
}

struct TokenCase {
  const char* name;
  std::vector<std::uint8_t> bytes;
  // Owned text, not a pointer as in the other case types, because one value is a temporary built
  // by repeated.
  std::string text;
};

class PushToken : public CallMonitorPush, public ::testing::WithParamInterface<TokenCase> {};

TEST_P(PushToken, IsLowercaseHexInByteOrder) {
  sim.pushRegistries.deliverCredentials(GetParam().bytes);
  EXPECT_EQ(monitor->currentState()["pushKitToken"], GetParam().text);
  ASSERT_EQ(events().size(), 1u);
  EXPECT_EQ(events()[0].second, (Json{{"token", GetParam().text}, {"type", "voip"}}));
}

// Two digits are written for each byte, with nothing trimmed: 00 01 becomes "0001", not "1", and
// 0A becomes "0a".
INSTANTIATE_TEST_SUITE_P(Tokens, PushToken,
                         ::testing::Values(TokenCase{"TwoBytes", {0x0A, 0xFF}, "0aff"},
                                           TokenCase{"LeadingZeros", {0x00, 0x01}, "0001"},
                                           TokenCase{"ThirtyTwoBytes",
                                                     std::vector<std::uint8_t>(32, 0xAB),
                                                     repeated("ab", 32)}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(CallMonitorPush, InvalidationClearsTheToken) {
  sim.pushRegistries.deliverCredentials({0x0A, 0xFF});
  sim.pushRegistries.deliverInvalidation();
  // The state keeps the key and shows an empty text, while the event for it carries no data.
  EXPECT_EQ(monitor->currentState()["pushKitToken"], "");
  EXPECT_EQ(events().back(),
            (std::pair<std::string, Json>{"pushKitTokenInvalidated", Json::object()}));
}

TEST_F(CallMonitorPush, CredentialsAndInvalidationOfOtherTypesAreIgnored) {
  sim.pushRegistries.deliverCredentials({0x0A, 0xFF});
  sim.pushRegistries.deliverCredentials({0x01}, "other");
  sim.pushRegistries.deliverInvalidation("other");
  EXPECT_EQ(monitor->currentState()["pushKitToken"], "0aff");
  // The ignored deliveries send no event either; the one counted is the first token.
  EXPECT_EQ(events().size(), 1u);
}

// A provider that checks the store at the moment of the report and completes on the reporting
// thread, as a platform may.
class ProbeProviders final : public platform::CallProviderFactory, public platform::CallProvider {
 public:
  ProbeProviders(platform::KeyValueStore& store, std::string prefix)
      : store_(store), prefix_(std::move(prefix)) {}
  std::shared_ptr<platform::CallProvider> initWithConfiguration(
      const platform::ProviderConfiguration&) override {
    // The aliasing constructor with an empty owner gives a pointer to this object that owns
    // nothing. An owning one would delete the probe, which lives on the test's stack. A weak_ptr
    // made from it could not be locked.
    return std::shared_ptr<platform::CallProvider>(std::shared_ptr<void>(), this);
  }
  // The delegate is dropped, so no answer or end request can come from this provider.
  void setDelegate(std::weak_ptr<platform::CallProviderDelegate>, platform::MainLoop&) override {}
  void reportNewIncomingCall(const platform::Uuid& uuid, const platform::CallUpdate&,
                             std::function<void(platform::Failure)> completion) override {
    // Read inside the report, before the completion runs, so a mapping written later would be
    // missed and leave this empty.
    mappedAtReport = store_.stringForKey(prefix_ + uuid.uuidString());
    // Reports success while the caller is still inside the report. A monitor that held a plain
    // mutex over this call and locked it again in the completion would hang here.
    completion(std::nullopt);
  }
  void reportCallEnded(const platform::Uuid&, platform::CallEndedReason) override { ++ended; }
  void reportMissedCall(const platform::Uuid&, const platform::CallUpdate&) override {}
  void answerCall(const platform::Uuid&) override {}

  std::optional<std::string> mappedAtReport;
  int ended = 0;

 private:
  platform::KeyValueStore& store_;
  std::string prefix_;
};

TEST_F(MonitorFixture, MappingIsWrittenBeforeTheReportAndSameThreadCompletionWorks) {
  // Declared before own, so that it outlives the monitor built on it. The key prefix is read from
  // the fixture's monitor and holds for own as well, and both share the store.
  ProbeProviders probe(store, monitor->pendingKeyPrefix);
  auto own = CallMonitor::create({store, sim.pushRegistries, probe, sim.mainLoop, sim.deviceLog});
  own->start();
  bool ran = false;
  sim.pushRegistries.deliverIncomingPush({{"callId", "early"}}, "voip", [&ran] { ran = true; });
  // No waiting is needed, since the probe completes the report on this thread before the delivery
  // returns.
  EXPECT_TRUE(ran);
  EXPECT_EQ(probe.mappedAtReport, "early");
  // Starting own stored the flag as on, so the call is not ended.
  EXPECT_EQ(probe.ended, 0);
}

TEST_F(MonitorFixture, PushWithoutAProviderCompletesAndReportsNothing) {
  auto registry = sim.pushRegistries.initWithQueue(sim.mainLoop);
  bool ran = false;
  // The monitor was not started and has no provider, so the push is handed straight to its
  // delegate method; the registry is made just to serve as the argument.
  monitor->didReceiveIncomingPush(*registry, {{"callId", "c1"}}, "voip", [&ran] { ran = true; });
  // The handler runs although no call could be reported, so the system is not left waiting for it.
  EXPECT_TRUE(ran);
  EXPECT_TRUE(recorded("provider").empty());
  // The mapping is written before the provider is looked at.
  EXPECT_EQ(store.stringForKey(monitor->pendingKeyPrefix + uuidOf("c1").uuidString()), "c1");
}

}  // namespace
}  // namespace brevora::test
