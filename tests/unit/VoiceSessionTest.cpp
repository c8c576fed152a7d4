// join, leave, renewToken and the engine callbacks, on the recording engine.
#include <gtest/gtest.h>

#include <functional>
#include <tuple>
#include <utility>

#include "tests/support/PluginHarness.h"

namespace {

using brevora::test::PluginHarness;
using shell::Value;

// A complete set of options that join accepts; the tests remove or replace single keys to get
// their variants.
Value validJoin() {
  return {{"appId", "app"}, {"channel", "room"}, {"uid", "42"}, {"token", "t"}};
}

// The engine operations recorded so far, as [op, args...] for compact comparison.
std::vector<Value> engineOps(PluginHarness& h) {
  std::vector<Value> out;
  for (const auto& e : h.recorded("engine")) {
    // The explicit array makes a call without arguments a row of one element: an entry with op
    // "setClientRole" and args [1] becomes ["setClientRole", 1], and "leaveChannel" becomes
    // ["leaveChannel"].
    Value row = Value::array({e["op"]});
    for (const auto& a : e["args"]) row.push_back(a);
    out.push_back(row);
  }
  return out;
}

void expectRejected(const std::optional<shell::Answer>& a, const std::string& message,
                    const std::string& code) {
  // A failed ASSERT leaves only this helper, which protects the dereferences below; the calling
  // test carries on.
  ASSERT_TRUE(a.has_value());
  EXPECT_FALSE(a->resolved);
  EXPECT_EQ(a->message, message);
  EXPECT_EQ(a->code, code);
}

TEST(VoiceSession, JoinConfiguresTheEngineInOrderAndWaitsForTheEngine) {
  PluginHarness h;
  Value options = validJoin();
  options.erase("token");
  EXPECT_FALSE(h.call("join", options).has_value());  // parked until the engine answers

  // The whole list is compared, so an extra, missing or moved engine call fails the test. The join
  // itself comes last, after all the settings.
  const std::vector<Value> expected = {
      {"sharedEngineWithConfig", "app", 0, 0},
      {"enableAudio"},
      {"enableLocalAudio", false},  // nobody allowed the microphone yet
      {"muteLocalAudioStream", false},
      {"adjustRecordingSignalVolume", 100},
      {"setClientRole", 1},
      {"setEnableSpeakerphone", true},
      {"adjustPlaybackSignalVolume", 100},
      {"joinChannelByToken", "", "room", "42"},  // no token: ""; uid passed as the string it was
  };
  EXPECT_EQ(engineOps(h), expected);
  auto state = h.plugin->stateSnapshot();
  EXPECT_TRUE(state.hasEngine);
  EXPECT_TRUE(state.hasJoinCall);

  // The channel, uid and elapsed time given here do not show up in the answer, whose data is an
  // empty object.
  ASSERT_TRUE(h.sim.engineFactory.fireDidJoinChannel("room", 7, 12));
  auto answer = h.outbound.answerFor(1);
  ASSERT_TRUE(answer.has_value());
  EXPECT_TRUE(answer->resolved);
  EXPECT_EQ(answer->data, Value::object());
  EXPECT_FALSE(h.plugin->stateSnapshot().hasJoinCall);
  // The confirmation re-applies the speaker preferences on the engine that joined.
  auto ops = engineOps(h);
  // Guards the index below: with fewer than two entries, size() - 2 would wrap around.
  ASSERT_GE(ops.size(), 2u);
  EXPECT_EQ(ops[ops.size() - 2], (Value{"setEnableSpeakerphone", true}));
  EXPECT_EQ(ops.back(), (Value{"adjustPlaybackSignalVolume", 100}));
}

// One set of bad options; the name becomes part of the test's name.
struct BadJoin {
  const char* name;
  Value options;
};

class JoinArguments : public ::testing::TestWithParam<BadJoin> {};

// The options must be checked before the running engine is torn down; otherwise a bad second join
// would end the first one.
TEST_P(JoinArguments, RejectedWithoutTouchingTheLiveSession) {
  PluginHarness h;
  ASSERT_FALSE(h.call("join", validJoin()).has_value());  // an engine joining, call waiting
  // Drops what the first join recorded, so that an empty recorder below proves the bad call did
  // nothing.
  h.sim.recorder.clear();

  expectRejected(h.call("join", GetParam().options), "appId, channel and uid are required",
                 "invalid_options");

  EXPECT_TRUE(h.sim.recorder.snapshot().empty()) << h.sim.recorder.snapshot().size();
  auto state = h.plugin->stateSnapshot();
  EXPECT_TRUE(state.hasEngine);
  EXPECT_TRUE(state.hasJoinCall);
  EXPECT_FALSE(h.outbound.answerFor(1).has_value());  // the first join still waits
  // The first join can still be completed, which shows that its engine is the one still in place.
  ASSERT_TRUE(h.sim.engineFactory.fireDidJoinChannel());
  EXPECT_TRUE(h.outbound.answerFor(1)->resolved);
}

Value without(const char* key) {
  Value v = validJoin();
  v.erase(key);
  return v;
}
// Sets the key whatever the type of the value, so it also builds options with a number, a boolean
// or null where a string belongs.
Value with(const char* key, Value value) {
  Value v = validJoin();
  v[key] = std::move(value);
  return v;
}

// A missing key, an empty string and a wrong type all get the same rejection; the number 42 is not
// converted to the accepted uid "42". The last argument names each case, and GoogleTest takes only
// letters, digits and underscores there.
INSTANTIATE_TEST_SUITE_P(
    Cases, JoinArguments,
    ::testing::Values(BadJoin{"NoOptions", Value::object()}, BadJoin{"NoAppId", without("appId")},
                      BadJoin{"NoChannel", without("channel")}, BadJoin{"NoUid", without("uid")},
                      BadJoin{"EmptyAppId", with("appId", "")},
                      BadJoin{"EmptyChannel", with("channel", "")},
                      BadJoin{"EmptyUid", with("uid", "")}, BadJoin{"NumericUid", with("uid", 42)},
                      BadJoin{"BooleanChannel", with("channel", true)},
                      BadJoin{"NullAppId", with("appId", nullptr)}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(VoiceSession, SecondJoinWhileJoiningReplacesTheEngineAndCancelsTheFirstCall) {
  PluginHarness h;
  ASSERT_FALSE(h.call("join", validJoin()).has_value());
  h.sim.recorder.clear();
  ASSERT_FALSE(h.call("join", with("channel", "other")).has_value());

  // Call 1 is the first join: the second one answers it with a rejection instead of leaving it
  // waiting.
  expectRejected(h.outbound.answerFor(1), "join was cancelled by leave or another join",
                 "join_cancelled");
  auto ops = engineOps(h);
  ASSERT_GE(ops.size(), 3u);
  // The old engine is left and destroyed before the new one is created, so two engines never exist
  // side by side.
  EXPECT_EQ(ops[0], (Value{"leaveChannel"}));
  EXPECT_EQ(ops[1], (Value{"destroy"}));
  EXPECT_EQ(ops[2], (Value{"sharedEngineWithConfig", "app", 0, 0}));
  EXPECT_EQ(h.sim.engineFactory.enginesCreated(), 2u);

  ASSERT_TRUE(h.sim.engineFactory.fireDidJoinChannel());
  EXPECT_TRUE(h.outbound.answerFor(2)->resolved);
  // One answer per call: the cancelled first join and the confirmed second one.
  EXPECT_EQ(h.outbound.answers().size(), 2u);
}

TEST(VoiceSession, RefusedJoinRejectsAtOnceAndLeaveStillTearsDown) {
  PluginHarness h;
  // Makes the engine's join call itself return -17. The plugin then rejects in the same call,
  // without waiting for a callback, and puts the number into the code as "agora_-17".
  h.sim.engineFactory.setNextJoinResult(-17);
  expectRejected(h.call("join", validJoin()), "Agora joinChannel failed: -17", "agora_-17");
  auto state = h.plugin->stateSnapshot();
  EXPECT_TRUE(state.hasEngine);  // kept, configured, until the next leave or join
  EXPECT_FALSE(state.hasJoinCall);

  // Leaves only the teardown in the record, so the exact list below shows that leave cleans up an
  // engine whose join was refused.
  h.sim.recorder.clear();
  auto left = h.call("leave");
  ASSERT_TRUE(left.has_value());
  EXPECT_TRUE(left->resolved);
  EXPECT_EQ(engineOps(h), (std::vector<Value>{{"leaveChannel"}, {"destroy"}}));
  EXPECT_FALSE(h.plugin->stateSnapshot().hasEngine);
  EXPECT_FALSE(h.sim.engineFactory.hasEngine());
}

TEST(VoiceSession, EngineErrorRejectsTheWaitingJoinOnlyOnce) {
  PluginHarness h;
  ASSERT_FALSE(h.call("join", validJoin()).has_value());
  // The error answers the waiting join and thereby uses it up, but the engine stays, so the
  // callbacks fired later still reach the plugin.
  ASSERT_TRUE(h.sim.engineFactory.fireDidOccurError(17));
  expectRejected(h.outbound.answerFor(1), "Agora error: 17", "agora_17");
  EXPECT_TRUE(h.plugin->stateSnapshot().hasEngine);

  // A late confirmation applies the preferences and answers nothing; a later error is dropped.
  h.sim.recorder.clear();
  ASSERT_TRUE(h.sim.engineFactory.fireDidJoinChannel());
  ASSERT_TRUE(h.sim.engineFactory.fireDidOccurError(110));
  EXPECT_EQ(engineOps(h), (std::vector<Value>{{"setEnableSpeakerphone", true},
                                              {"adjustPlaybackSignalVolume", 100}}));
  // Still the one rejection from error 17: neither the confirmation nor error 110 added an answer,
  // and neither was sent as an event.
  EXPECT_EQ(h.outbound.answers().size(), 1u);
  EXPECT_TRUE(h.outbound.events().empty());

  h.sim.recorder.clear();
  EXPECT_TRUE(h.call("leave")->resolved);
  EXPECT_EQ(engineOps(h), (std::vector<Value>{{"leaveChannel"}, {"destroy"}}));
}

TEST(VoiceSession, LeaveDetachesAWaitingJoinWithAnAnswer) {
  // The counter is shared by the whole process, so only its change during this test means
  // anything.
  const auto doubleAnswersBefore = shell::CallAudit::doubleAnswers();
  PluginHarness h;
  ASSERT_FALSE(h.call("join", validJoin()).has_value());
  EXPECT_TRUE(h.call("leave")->resolved);
  expectRejected(h.outbound.answerFor(1), "join was cancelled by leave or another join",
                 "join_cancelled");
  // The old engine is gone: nothing can answer the call a second time.
  EXPECT_FALSE(h.sim.engineFactory.fireDidJoinChannel());
  // The cancelled join and the leave itself, one answer each.
  EXPECT_EQ(h.outbound.answers().size(), 2u);
  EXPECT_EQ(shell::CallAudit::doubleAnswers(), doubleAnswersBefore);
}

TEST(VoiceSession, LeaveWithoutEngineDeactivatesTheSessionAndResolves) {
  PluginHarness h;
  EXPECT_TRUE(h.call("leave")->resolved);
  EXPECT_TRUE(h.recorded("engine").empty());
  auto deactivations = h.recorded("audioSession", "setActive");
  ASSERT_FALSE(deactivations.empty());
  // Only the last setActive call is checked; it must be the one that deactivates, with arguments
  // [false, 1].
  EXPECT_EQ(deactivations.back()["args"], (Value{false, 1}));
}

// Each call resolves whether or not a token was passed on, so the recorder is what tells the cases
// apart.
TEST(VoiceSession, RenewTokenOnlyReachesALiveEngineWithAToken) {
  PluginHarness h;
  for (const Value& options : {Value::object(), Value{{"token", "fresh"}}}) {
    EXPECT_TRUE(h.call("renewToken", options)->resolved);  // no engine yet
  }
  ASSERT_FALSE(h.call("join", validJoin()).has_value());
  for (const Value& options :
       {Value::object(), Value{{"token", ""}}, Value{{"token", 5}}, Value{{"token", "fresh"}}}) {
    EXPECT_TRUE(h.call("renewToken", options)->resolved);
  }
  auto renewals = h.recorded("engine", "renewToken");
  // Of six calls one gets through: two came before there was an engine, and a missing, an empty
  // and a numeric token are ignored.
  ASSERT_EQ(renewals.size(), 1u);
  EXPECT_EQ(renewals[0]["args"], (Value{"fresh"}));
}

TEST(EngineEvents, PreferencesChangedWhileJoiningApplyAtTheConfirmation) {
  PluginHarness h;
  ASSERT_FALSE(h.call("join", validJoin()).has_value());
  EXPECT_TRUE(h.call("setVolume", {{"volume", 30}})->resolved);
  EXPECT_TRUE(h.call("setSpeakerMuted", {{"muted", true}})->resolved);
  EXPECT_TRUE(h.call("setSpeakerphoneOn", {{"on", false}})->resolved);
  h.sim.recorder.clear();
  ASSERT_TRUE(h.sim.engineFactory.fireDidJoinChannel());
  // The volume of 30 and the mute are kept apart: a muted speaker is sent 0, and the 30 waits for
  // the mute to end. Without a mute the confirmation would send 30.
  EXPECT_EQ(engineOps(h), (std::vector<Value>{{"setEnableSpeakerphone", false},
                                              {"adjustPlaybackSignalVolume", 0}}));
  EXPECT_TRUE(h.outbound.answerFor(1)->resolved);
  // Un-silencing restores the stored volume.
  h.sim.recorder.clear();
  EXPECT_TRUE(h.call("setSpeakerMuted", {{"muted", false}})->resolved);
  EXPECT_EQ(engineOps(h), (std::vector<Value>{{"adjustPlaybackSignalVolume", 30}}));
}

// An engine that lets a test act in the middle of the confirmation's engine calls.
class CrossingEngine final : public platform::VoiceEngine {
 public:
  // Runs once, inside the next setEnableSpeakerphone call.
  std::function<void()> duringSpeakerphone;
  std::vector<Value> ops;
  // Operations that do not matter to the test succeed with 0 and are not recorded in ops.
  int enableAudio() override { return 0; }
  int enableLocalAudio(bool) override { return 0; }
  int muteLocalAudioStream(bool) override { return 0; }
  int adjustRecordingSignalVolume(int) override { return 0; }
  int setClientRole(platform::ClientRole) override { return 0; }
  int setEnableSpeakerphone(bool on) override {
    ops.push_back({"setEnableSpeakerphone", on});
    // The hook is cleared before it runs, so a speakerphone call made from inside it cannot start
    // it again.
    if (auto hook = std::exchange(duringSpeakerphone, nullptr)) hook();
    return 0;
  }
  int adjustPlaybackSignalVolume(int v) override {
    ops.push_back({"adjustPlaybackSignalVolume", v});
    return 0;
  }
  std::int32_t joinChannelByToken(const std::string&, const std::string&, const std::string&,
                                  const platform::RtcChannelMediaOptions&) override {
    return 0;
  }
  int renewToken(const std::string&) override { return 0; }
  int leaveChannel() override { return 0; }
};

// The confirmation sets the speakerphone first and the volume after it, and the mute arrives
// between the two. A confirmation that went on with the volume it had read before, 100, would
// leave a muted speaker audible.
TEST(EngineEvents, ASetterCrossingTheConfirmationDoesNotLeaveTheEngineStale) {
  PluginHarness h;
  ASSERT_FALSE(h.call("join", validJoin()).has_value());
  CrossingEngine engine;
  // The setter runs on the call queue after the confirmation read the preferences.
  engine.duringSpeakerphone = [&] { h.call("setSpeakerMuted", {{"muted", true}}); };
  // Called directly instead of through the factory, so the confirmation works on this engine and
  // its calls land in ops.
  h.plugin->didJoinChannel(engine, "room", 1, 0);
  ASSERT_FALSE(engine.ops.empty());
  // Only the last volume counts: an earlier 100 would be harmless as long as 0 follows it.
  EXPECT_EQ(engine.ops.back(), (Value{"adjustPlaybackSignalVolume", 0}));
  EXPECT_TRUE(h.outbound.answerFor(1)->resolved);
}

TEST(EngineEvents, ConnectionStatesAreNamedAndReasonsPassedThrough) {
  PluginHarness h;
  ASSERT_FALSE(h.call("join", validJoin()).has_value());
  // Covers 0 to 5 and, with 6 and -1, values outside that range, which read as "disconnected".
  const std::vector<std::pair<int, const char*>> states = {
      {0, "disconnected"}, {1, "disconnected"}, {2, "connecting"},   {3, "connected"},
      {4, "reconnecting"}, {5, "failed"},       {6, "disconnected"}, {-1, "disconnected"}};
  // The reasons run 0, 3, 6 up to 21, different for each event, so a reason that was swapped,
  // fixed or repeated would show.
  for (std::size_t i = 0; i < states.size(); ++i) {
    ASSERT_TRUE(
        h.sim.engineFactory.fireConnectionChanged(states[i].first, static_cast<int>(i) * 3));
  }
  auto events = h.outbound.events();
  ASSERT_EQ(events.size(), states.size());
  for (std::size_t i = 0; i < states.size(); ++i) {
    EXPECT_EQ(events[i].plugin, "BrevoraRtc");
    EXPECT_EQ(events[i].name, "rtcConnectionState");
    EXPECT_EQ(events[i].data, (Value{{"state", states[i].second}, {"reason", i * 3}}))
        << "state " << states[i].first;
  }
  EXPECT_FALSE(h.outbound.answerFor(1).has_value());  // state changes never answer the join
}

// A stalled sound device reaches the page by name; values the engine may add later read as a
// stalled microphone. It neither answers the join nor changes the connection.
TEST(EngineEvents, AudioDeviceStatesAreNamed) {
  PluginHarness h;
  ASSERT_FALSE(h.call("join", validJoin()).has_value());
  // Each row holds the device, the state and the expected payload. In the last row both numbers
  // are unknown, so both fallbacks are tested together.
  const std::vector<std::tuple<int, int, Value>> cases = {
      {0, 1, {{"device", "microphone"}, {"state", "stalled"}}},
      {0, 0, {{"device", "microphone"}, {"state", "working"}}},
      {1, 1, {{"device", "speaker"}, {"state", "stalled"}}},
      {1, 0, {{"device", "speaker"}, {"state", "working"}}},
      {7, 9, {{"device", "microphone"}, {"state", "stalled"}}}};
  for (const auto& [device, state, payload] : cases) {
    ASSERT_TRUE(h.sim.engineFactory.fireAudioDeviceState(device, state));
  }
  // Events are read after all the callbacks have fired, so the comparison by index also checks
  // their order.
  auto events = h.outbound.events();
  ASSERT_EQ(events.size(), cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(events[i].name, "rtcAudioDeviceState");
    EXPECT_EQ(events[i].data, std::get<2>(cases[i])) << i;
  }
  EXPECT_FALSE(h.outbound.answerFor(1).has_value());
  // The join call is still parked, so a stalled device has not used it up.
  EXPECT_TRUE(h.plugin->stateSnapshot().hasJoinCall);
}

TEST(EngineEvents, ConnectionStateWithoutListenerIsDropped) {
  // Without this flag the harness would listen from the start and no event would be dropped.
  PluginHarness h(/*listenToAllEvents=*/false);
  ASSERT_FALSE(h.call("join", validJoin()).has_value());
  ASSERT_TRUE(h.sim.engineFactory.fireConnectionChanged(3, 0));
  h.plugin->addListener("rtcConnectionState", "late");
  EXPECT_TRUE(h.outbound.events().empty());  // not replayed to a later listener
  // A different state and reason from the first one, so the single event checked below can only be
  // this one.
  ASSERT_TRUE(h.sim.engineFactory.fireConnectionChanged(1, 2));
  ASSERT_EQ(h.outbound.events().size(), 1u);
  EXPECT_EQ(h.outbound.events()[0].data, (Value{{"state", "disconnected"}, {"reason", 2}}));
}

}  // namespace
