/*
 * Checks how the plugin treats speaker, volume and microphone settings, microphone permission and
 * the audio session that join sets up, inside the test process and against a simulated platform.
 * Calls go in through PluginHarness; the outcome is read from the answer, the plugin's state
 * snapshot and the recorder, which keeps engine and audio session operations in order. Speaker
 * route, speaker mute and volume are stored and handed to the next engine, while the microphone
 * mute reaches only a live one. Tests that need an engine join first, then clear the record or
 * count what the join itself put there.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/PluginHarness.h"

namespace {

using brevora::test::PluginHarness;
using platform::RecordPermission;
using platform::sim::SimAudioSession;
using shell::Value;

const Value kJoin = {{"appId", "app"}, {"channel", "room"}, {"uid", "7"}};

void expectResolvedEmpty(const std::optional<shell::Answer>& answer, const std::string& what) {
  // An ASSERT in a helper leaves only the helper: it prevents reading an empty optional here, but
  // the calling test goes on after the failure.
  ASSERT_TRUE(answer.has_value()) << what;
  EXPECT_TRUE(answer->resolved) << what;
  EXPECT_EQ(answer->data, Value::object()) << what;
}

// The args of every recorded engine operation `op`, oldest first.
std::vector<Value> engineArgs(PluginHarness& h, const std::string& op) {
  // Reading leaves the record as it is, so later calls return the earlier operations too. Expected
  // lists therefore grow over a test, as {0} and then {0}, {30} in
  // PreferencesMadeWithoutAnEngineReachTheNextOne.
  std::vector<Value> out;
  for (const auto& entry : h.recorded("engine", op)) out.push_back(entry["args"]);
  return out;
}

// ---- Stored preferences: clamp and defaults, without an engine ----

struct LevelCase {
  const char* name;
  Value before;  // calls run first, [[method, options], ...], to move away from the defaults
  const char* method;
  Value options;
  // The full stored state expected afterwards, not only the setting under test, so that a call
  // which disturbs a neighbouring setting fails as well.
  bool speakerOn;
  bool speakerMuted;
  std::int64_t volume;
};

class StoredLevels : public ::testing::TestWithParam<LevelCase> {};

TEST_P(StoredLevels, StoreTheClampedOrDefaultValueAndTouchNoEngine) {
  const auto& c = GetParam();
  PluginHarness h;
  // Each step is a pair: element 0 is the method name, element 1 its options. The answers are not
  // checked, so a step that failed would show only in the state compared below.
  for (const auto& step : c.before) h.call(step[0].get<std::string>(), step[1]);
  expectResolvedEmpty(h.call(c.method, c.options), c.name);
  auto state = h.plugin->stateSnapshot();
  EXPECT_EQ(state.speakerOn, c.speakerOn) << c.name;
  EXPECT_EQ(state.speakerMuted, c.speakerMuted) << c.name;
  EXPECT_EQ(state.volume, c.volume) << c.name;
  // No join has happened, so there is no engine to tell; this also covers the steps run
  // beforehand.
  EXPECT_TRUE(h.recorded("engine").empty()) << c.name;
}

// Value::array is spelled out because a bare braced pair that starts with a string becomes an
// object entry, as in kJoin, and step[0] and step[1] need real arrays.
const Value kVolume30 = Value::array({Value::array({"setVolume", {{"volume", 30}}})});
const Value kSpeakerOff = Value::array({Value::array({"setSpeakerphoneOn", {{"on", false}}})});
const Value kSilenced = Value::array({Value::array({"setSpeakerMuted", {{"muted", true}}})});
const Value kNothing = Value::array();

// Out-of-range whole numbers are clamped to 0..100, so 250 gives 100 and -20 gives 0. A missing or
// unusable value gives the default instead; these cases start from 30, or from a changed switch,
// because keeping the old value would otherwise look the same as the default. 30.0 counts as the
// whole number 30, but 30.5 is not rounded and gives 100. The number 0 for "on" is not read as
// false: the speaker goes back to its default, on.
INSTANTIATE_TEST_SUITE_P(
    Table, StoredLevels,
    ::testing::Values(
        LevelCase{"volume250", kNothing, "setVolume", {{"volume", 250}}, true, false, 100},
        LevelCase{"volumeMinus20", kNothing, "setVolume", {{"volume", -20}}, true, false, 0},
        LevelCase{"volume0", kNothing, "setVolume", {{"volume", 0}}, true, false, 0},
        LevelCase{"volume40", kNothing, "setVolume", {{"volume", 40}}, true, false, 40},
        LevelCase{"volumeAsWholeFloat", kNothing, "setVolume", {{"volume", 30.0}}, true, false, 30},
        LevelCase{"volumeInt64Max",
                  kNothing,
                  "setVolume",
                  {{"volume", std::numeric_limits<std::int64_t>::max()}},
                  true,
                  false,
                  100},
        LevelCase{"volumeInt64Min",
                  kNothing,
                  "setVolume",
                  {{"volume", std::numeric_limits<std::int64_t>::min()}},
                  true,
                  false,
                  0},
        LevelCase{"volumeAbsent", kVolume30, "setVolume", Value::object(), true, false, 100},
        LevelCase{"volumeAsString", kVolume30, "setVolume", {{"volume", "50"}}, true, false, 100},
        LevelCase{"volumeFractional", kVolume30, "setVolume", {{"volume", 30.5}}, true, false, 100},
        LevelCase{"volumeHuge", kVolume30, "setVolume", {{"volume", 1e30}}, true, false, 100},
        LevelCase{"speakerMuted", kNothing, "setSpeakerMuted", {{"muted", true}}, true, true, 100},
        LevelCase{"speakerMutedAbsent", kSilenced, "setSpeakerMuted", Value::object(), true, false,
                  100},
        LevelCase{"speakerMutedAsString",
                  kSilenced,
                  "setSpeakerMuted",
                  {{"muted", "true"}},
                  true,
                  false,
                  100},
        LevelCase{"speakerMutedKeepsVolume",
                  kVolume30,
                  "setSpeakerMuted",
                  {{"muted", true}},
                  true,
                  true,
                  30},
        LevelCase{"speakerOff", kNothing, "setSpeakerphoneOn", {{"on", false}}, false, false, 100},
        LevelCase{"speakerOnAbsent", kSpeakerOff, "setSpeakerphoneOn", Value::object(), true, false,
                  100},
        LevelCase{
            "speakerOnAsNumber", kSpeakerOff, "setSpeakerphoneOn", {{"on", 0}}, true, false, 100},
        LevelCase{"micMuteIsNotStored", kNothing, "setMuted", {{"muted", true}}, true, false, 100}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- With an engine ----

struct EngineCase {
  const char* name;
  const char* method;
  Value options;
  const char* engineOp;
  Value args;
};

class LevelsOnEngine : public ::testing::TestWithParam<EngineCase> {};

TEST_P(LevelsOnEngine, ReachTheLiveEngineOnce) {
  const auto& c = GetParam();
  PluginHarness h;
  h.call("join", kJoin);
  ASSERT_TRUE(h.plugin->stateSnapshot().hasEngine);
  // The join sends the engine speaker, volume and microphone settings of its own. Without this
  // clear they would be counted among the operations checked below.
  h.sim.recorder.clear();
  expectResolvedEmpty(h.call(c.method, c.options), c.name);
  auto ops = h.recorded("engine");
  // Exactly one operation: a setting must neither be sent twice nor cause the other settings to be
  // sent again. ASSERT guards the indexing that follows.
  ASSERT_EQ(ops.size(), 1u) << c.name;
  EXPECT_EQ(ops[0]["op"], c.engineOp) << c.name;
  EXPECT_EQ(ops[0]["args"], c.args) << c.name;
}

// A braced single value such as {true} is a one-element argument list. The engine gets the clamped
// volume, so 250 arrives as 100, and the speaker mute has no engine operation of its own here: it
// arrives as playback volume 0.
INSTANTIATE_TEST_SUITE_P(
    Table, LevelsOnEngine,
    ::testing::Values(
        EngineCase{"micMuted", "setMuted", {{"muted", true}}, "muteLocalAudioStream", {true}},
        EngineCase{"micMutedAbsent", "setMuted", Value::object(), "muteLocalAudioStream", {false}},
        EngineCase{
            "speakerOff", "setSpeakerphoneOn", {{"on", false}}, "setEnableSpeakerphone", {false}},
        EngineCase{"speakerOnAbsent",
                   "setSpeakerphoneOn",
                   Value::object(),
                   "setEnableSpeakerphone",
                   {true}},
        EngineCase{
            "volumeClamped", "setVolume", {{"volume", 250}}, "adjustPlaybackSignalVolume", {100}},
        EngineCase{
            "volumeNegative", "setVolume", {{"volume", -20}}, "adjustPlaybackSignalVolume", {0}},
        EngineCase{"speakerSilenced",
                   "setSpeakerMuted",
                   {{"muted", true}},
                   "adjustPlaybackSignalVolume",
                   {0}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(AudioLevels, VolumeWhileSilencedIsStoredAndTheEngineHearsZeroUntilUnsilenced) {
  PluginHarness h;
  h.call("join", kJoin);
  h.sim.recorder.clear();
  h.call("setSpeakerMuted", {{"muted", true}});
  h.call("setVolume", {{"volume", 40}});
  EXPECT_EQ(h.plugin->stateSnapshot().volume, 40);
  h.call("setSpeakerMuted", {{"muted", false}});
  // One entry for each call: the mute sends 0, the new volume sends 0 again because the mute still
  // holds, and the unmute sends the stored 40. Sending 40 at the second step would make a silenced
  // speaker audible.
  EXPECT_EQ(engineArgs(h, "adjustPlaybackSignalVolume"), (std::vector<Value>{{0}, {0}, {40}}));
}

TEST(AudioLevels, PreferencesMadeWithoutAnEngineReachTheNextOne) {
  PluginHarness h;
  h.call("setSpeakerphoneOn", {{"on", false}});
  h.call("setVolume", {{"volume", 30}});
  h.call("setSpeakerMuted", {{"muted", true}});
  h.call("setMuted", {{"muted", true}});
  EXPECT_TRUE(h.recorded("engine").empty());

  h.call("join", kJoin);
  EXPECT_EQ(engineArgs(h, "setEnableSpeakerphone"), (std::vector<Value>{{false}}));
  // The join sends the effective volume: 30 is stored, but the speaker is muted, so the engine
  // starts at 0. The 30 first reaches it with the unmute below.
  EXPECT_EQ(engineArgs(h, "adjustPlaybackSignalVolume"), (std::vector<Value>{{0}}));
  // The microphone mute is not remembered: the new engine's stream starts unmuted.
  EXPECT_EQ(engineArgs(h, "muteLocalAudioStream"), (std::vector<Value>{{false}}));

  h.call("setSpeakerMuted", {{"muted", false}});
  EXPECT_EQ(engineArgs(h, "adjustPlaybackSignalVolume"), (std::vector<Value>{{0}, {30}}));
}

TEST(AudioLevels, MicMuteLastsOnlyAsLongAsItsEngine) {
  PluginHarness h;
  h.call("join", kJoin);
  h.call("setMuted", {{"muted", true}});
  h.call("join", kJoin);
  // The first false comes from the first join, true from setMuted, and the last false from the
  // second join, which starts unmuted although no leave or unmute came between.
  EXPECT_EQ(engineArgs(h, "muteLocalAudioStream"), (std::vector<Value>{{false}, {true}, {false}}));
}

// ---- Microphone permission ----

struct PermissionCase {
  const char* name;
  RecordPermission permission;
  bool granted;
};

class KnownPermission : public ::testing::TestWithParam<PermissionCase> {};

TEST_P(KnownPermission, AnswersAtOnceWithoutAPrompt) {
  const auto& c = GetParam();
  PluginHarness h;
  h.sim.audioSession.setRecordPermission(c.permission);
  auto answer = h.call("requestMicrophonePermission");
  ASSERT_TRUE(answer.has_value()) << c.name;
  EXPECT_TRUE(answer->resolved) << c.name;
  EXPECT_EQ(answer->data, (Value{{"granted", c.granted}})) << c.name;
  // The answer comes from the stored permission alone. A prompt would leave a request in the
  // record.
  EXPECT_TRUE(h.recorded("audioSession", "requestRecordPermission").empty()) << c.name;
}

// The last case casts a number into the enum to stand in for a state the code does not know: it
// must count as not granted, and must not lead to a prompt either.
INSTANTIATE_TEST_SUITE_P(
    Table, KnownPermission,
    ::testing::Values(PermissionCase{"granted", RecordPermission::Granted, true},
                      PermissionCase{"denied", RecordPermission::Denied, false},
                      PermissionCase{"unknownValue", static_cast<RecordPermission>(0x3f3f3f3f),
                                     false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(MicrophonePermission, UndeterminedWaitsForTheUsersAnswerFromAnotherThread) {
  for (bool granted : {true, false}) {
    PluginHarness h;
    auto first = h.post("requestMicrophonePermission");
    auto second = h.post("requestMicrophonePermission");
    // Both requests have to be processed before the check below. Otherwise an empty answer list
    // could simply mean that they had not run yet.
    h.waitIdle();
    EXPECT_TRUE(h.outbound.answers().empty()) << "granted=" << granted;
    EXPECT_EQ(h.recorded("audioSession", "requestRecordPermission").size(), 2u);

    // One answer from the person settles both waiting requests, and it arrives on a thread other
    // than the one that made them.
    std::thread user([&] { h.sim.audioSession.answerPermission(granted); });
    user.join();
    for (const auto& id : {first, second}) {
      auto answer = h.outbound.waitForAnswer(id);
      ASSERT_TRUE(answer.has_value()) << "granted=" << granted;
      EXPECT_TRUE(answer->resolved);
      EXPECT_EQ(answer->data, (Value{{"granted", granted}}));
    }
    // Two requests, two answers: neither request may be answered a second time.
    EXPECT_EQ(h.outbound.answers().size(), 2u);
  }
}

// The call's microphone follows the person's permission: join opens it only when granted; a
// grant during the call opens it then; a refusal, then or stored, never does.
struct MicrophoneCase {
  const char* name;
  RecordPermission atJoin;
  std::optional<bool> answeredDuringCall;  // none: nobody is asked
  std::vector<Value> enableLocalAudio;     // what the engine was told, in order
};

class MicrophoneFollowsPermission : public ::testing::TestWithParam<MicrophoneCase> {};

TEST_P(MicrophoneFollowsPermission, InTheEngine) {
  const auto& c = GetParam();
  PluginHarness h;
  h.sim.audioSession.setRecordPermission(c.atJoin);
  h.call("join", kJoin);
  if (c.answeredDuringCall) {
    const auto asked = h.post("requestMicrophonePermission");
    // The request must already be waiting when the person answers, or answerPermission() could run
    // before there is anything to answer.
    h.waitIdle();
    std::thread person([&] { h.sim.audioSession.answerPermission(*c.answeredDuringCall); });
    person.join();
    // Waiting for the answer puts the engine check below after the grant or refusal has been
    // handled; reading the record earlier could miss the second enableLocalAudio.
    ASSERT_TRUE(h.outbound.waitForAnswer(asked).has_value()) << c.name;
  }
  EXPECT_EQ(engineArgs(h, "enableLocalAudio"), c.enableLocalAudio) << c.name;
}

// The join tells the engine false for a permission that is denied or still open, rather than
// saying nothing. A grant during the call adds a true, giving {false}, {true}; a refusal adds
// nothing, as the microphone is already off.
INSTANTIATE_TEST_SUITE_P(
    Table, MicrophoneFollowsPermission,
    ::testing::Values(
        MicrophoneCase{"granted", RecordPermission::Granted, std::nullopt, {{true}}},
        MicrophoneCase{"denied", RecordPermission::Denied, std::nullopt, {{false}}},
        MicrophoneCase{"neverAsked", RecordPermission::Undetermined, std::nullopt, {{false}}},
        MicrophoneCase{
            "grantedDuringCall", RecordPermission::Undetermined, true, {{false}, {true}}},
        MicrophoneCase{"refusedDuringCall", RecordPermission::Undetermined, false, {{false}}}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- The voice-chat audio session that join sets up ----

TEST(ConfigureAudioSession, JoinSetsTheVoiceChatCategoryThenActivates) {
  PluginHarness h;
  h.call("join", kJoin);
  auto session = h.recorded("audioSession");
  // The checks below look at the last two entries, so operations recorded before them do not
  // matter. The size check keeps size() - 2 from wrapping round.
  ASSERT_GE(session.size(), 2u);
  EXPECT_EQ(session[session.size() - 2]["op"], "setCategory");
  EXPECT_EQ(session[session.size() - 2]["args"], (Value{"playAndRecord", "voiceChat", 4}));
  EXPECT_EQ(session.back()["op"], "setActive");
  EXPECT_EQ(session.back()["args"], (Value{true, 0}));
  EXPECT_TRUE(h.sim.deviceLog.lines().empty());
}

struct SessionFailure {
  const char* name;
  SimAudioSession::Op op;
  // Whether setActive(true) is still recorded: a failed category ends the setup before activation,
  // while a failed activation has itself been attempted.
  bool activationAttempted;
};

class FailingAudioSession : public ::testing::TestWithParam<SessionFailure> {};

TEST_P(FailingAudioSession, LogsOneLineAndJoinStillCreatesItsEngine) {
  const auto& c = GetParam();
  PluginHarness h;
  // Printf-like text in a description is plain text.
  const std::string description = "Session busy %s %d (561017449)";
  // For SetActive the failure is narrowed to calls with true, so that it hits the activation and
  // not a deactivation. SetCategory has no such flag and gets none.
  h.sim.audioSession.failNext(
      c.op, description,
      c.op == SimAudioSession::Op::SetActive ? std::optional<bool>(true) : std::nullopt);
  h.call("join", kJoin);
  // The whole log is compared, so a second line fails the test, and so does a description whose %s
  // or %d was treated as a format.
  EXPECT_EQ(
      h.sim.deviceLog.lines(),
      (std::vector<std::string>{"Brevora audio session configuration failed: " + description}));
  // Only entries with the arguments of an activation count; a recorded setActive(false) must not
  // pass for an attempt.
  bool activated = false;
  for (const auto& entry : h.recorded("audioSession", "setActive")) {
    activated = activated || entry["args"] == Value{true, 0};
  }
  EXPECT_EQ(activated, c.activationAttempted) << c.name;
  EXPECT_TRUE(h.plugin->stateSnapshot().hasEngine) << c.name;
  // The audio session failure is logged but does not stop the join, which still creates its
  // engine, and only once.
  EXPECT_EQ(h.recorded("engine", "sharedEngineWithConfig").size(), 1u) << c.name;
}

INSTANTIATE_TEST_SUITE_P(
    Table, FailingAudioSession,
    ::testing::Values(SessionFailure{"category", SimAudioSession::Op::SetCategory, false},
                      SessionFailure{"activation", SimAudioSession::Op::SetActive, true}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
