// startIncomingRingtone and stopIncomingRingtone on the recording doubles: the steps in order,
// the vibration every 1.8 s, a start again, each failing step, and a join or leave silencing it.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "tests/support/PluginHarness.h"

namespace {

using brevora::test::PluginHarness;
using platform::sim::SimAudioSession;
using shell::Value;

// Drives the ringtone calls through a plugin harness whose simulated devices record their
// operations as Values with service, op and args. The expected entries are built in the same form,
// so a whole sequence can be compared in one assertion. The recorder shows the order of steps,
// stateSnapshot() and the simulated counters show what is left alive, and advancing the simulated
// main loop makes the vibration timer fire without real waiting. Tests that look at a later call
// clear the recorder first, so that earlier steps don't mix in.
Value op(const char* service, const char* name, Value args = Value::array()) {
  return Value{{"service", service}, {"op", name}, {"args", std::move(args)}};
}

// A start records this before it sets the category, and a stop records it last, after any timer
// and player have been ended.
const Value kDeactivate = op("audioSession", "setActive", {false, 1});
const Value kInvalidate = op("timer", "invalidate");
const Value kStopPlayer = op("player", "stop");

class Ringtone : public ::testing::Test {
 protected:
  std::optional<shell::Answer> start() { return h.call("startIncomingRingtone"); }

  // Compares the plugin's own state with the simulated devices, so a player or timer that the
  // plugin has let go of but left running fails here too.
  void expectRinging(bool ringing) {
    auto state = h.plugin->stateSnapshot();
    EXPECT_EQ(state.hasRingtonePlayer, ringing);
    EXPECT_EQ(state.hasVibrationTimer, ringing);
    EXPECT_EQ(h.sim.audioPlayers.alive(), ringing ? 1 : 0);
    EXPECT_EQ(h.sim.audioPlayers.playing(), ringing ? 1 : 0);
    EXPECT_EQ(h.sim.mainLoop.scheduledTimers(), ringing ? 1u : 0u);
  }

  int vibrations() const { return h.sim.vibration.count(); }

  PluginHarness h;
};

TEST_F(Ringtone, StartRunsItsStepsInOrderAndVibratesOnceBeforeAnswering) {
  auto answer = start();
  ASSERT_TRUE(answer.has_value());
  EXPECT_TRUE(answer->resolved);
  EXPECT_EQ(answer->data, Value::object());
  // The first vibration is played directly and the repeating timer is scheduled after it, so the
  // timer accounts for the second one onwards. 211724 is the byte size of the whole WAV image.
  EXPECT_EQ(h.sim.recorder.take(),
            (std::vector<Value>{
                kDeactivate, op("audioSession", "setCategory", {"playback", "default", 1}),
                op("audioSession", "setActive", {true, 0}), op("player", "initWithData", {211724}),
                op("player", "setNumberOfLoops", {-1}), op("player", "setVolume", {0.82}),
                op("player", "prepareToPlay"), op("player", "play"),
                op("vibration", "playSystemSound", {4095}), op("timer", "schedule", {1.8, true})}));
  expectRinging(true);
}

TEST_F(Ringtone, VibratesEvery1point8SecondsUntilStopped) {
  start();
  ASSERT_EQ(vibrations(), 1);
  h.sim.mainLoop.advance(1.79);
  EXPECT_EQ(vibrations(), 1);
  h.sim.mainLoop.advance(0.02);
  EXPECT_EQ(vibrations(), 2);
  // The clock goes from 1.81 s to 7.21 s after the start, passing the ticks at 3.6, 5.4 and 7.2 s:
  // 2 + 3 = 5.
  h.sim.mainLoop.advance(3 * 1.8);
  EXPECT_EQ(vibrations(), 5);

  h.call("stopIncomingRingtone");
  h.sim.mainLoop.advance(60);
  EXPECT_EQ(vibrations(), 5);
  expectRinging(false);
}

TEST_F(Ringtone, StartingAgainReplacesThePlayerAndRestartsTheCadence) {
  start();
  h.sim.mainLoop.advance(1.0);
  // Drops the first start's steps, so the snapshot below begins with the teardown that the second
  // start performs.
  h.sim.recorder.clear();
  start();
  auto ops = h.sim.recorder.snapshot();
  ASSERT_GE(ops.size(), 3u);
  EXPECT_EQ(std::vector<Value>(ops.begin(), ops.begin() + 3),
            (std::vector<Value>{kInvalidate, kStopPlayer, kDeactivate}));
  expectRinging(true);
  EXPECT_EQ(h.recorded("player", "initWithData").size(), 1u);

  // The old timer, due at 1.8 s, is gone; the new one is due 1.8 s after the second start.
  h.sim.mainLoop.advance(1.0);
  // At 2.0 s there is one vibration per start. The new timer is due at 2.8 s, so 2.79 s still
  // gives 2 and 2.81 s gives 3.
  EXPECT_EQ(vibrations(), 2);
  h.sim.mainLoop.advance(0.79);
  EXPECT_EQ(vibrations(), 2);
  h.sim.mainLoop.advance(0.02);
  EXPECT_EQ(vibrations(), 3);
}

struct StartFailure {
  const char* name;
  // A plain function pointer is enough, because the lambdas in the table capture nothing and get
  // the harness and the text as arguments.
  void (*arrange)(PluginHarness&, const std::string& description);
};

class FailingStart : public ::testing::TestWithParam<StartFailure> {};

TEST_P(FailingStart, RejectsSilentlyWithTheDescription) {
  const auto& c = GetParam();
  const std::string description = "The operation couldn't be completed. (error 561017449)";
  // The run that was ringing shows that a failed start doesn't bring the old ringing back: its
  // player and timer must be gone as well.
  for (bool wasRinging : {false, true}) {
    SCOPED_TRACE(std::string(c.name) + (wasRinging ? ", while ringing" : ", while silent"));
    PluginHarness h;
    if (wasRinging) h.call("startIncomingRingtone");
    const int vibrationsBefore = h.sim.vibration.count();
    // Arranged after the optional first start, so that the failure hits the second one; the clear
    // then leaves just that call's steps in the recorder.
    c.arrange(h, description);
    h.sim.recorder.clear();

    auto answer = h.call("startIncomingRingtone");
    ASSERT_TRUE(answer.has_value());
    EXPECT_FALSE(answer->resolved);
    EXPECT_EQ(answer->message, "Unable to start incoming ringtone: " + description);
    EXPECT_EQ(answer->code, "ringtone_start_failed");
    ASSERT_TRUE(answer->error.has_value());
    EXPECT_EQ(answer->error->localizedDescription, description);

    EXPECT_EQ(h.sim.vibration.count(), vibrationsBefore);
    EXPECT_TRUE(h.recorded("timer", "schedule").empty());
    auto state = h.plugin->stateSnapshot();
    EXPECT_FALSE(state.hasRingtonePlayer);
    EXPECT_FALSE(state.hasVibrationTimer);
    EXPECT_EQ(h.sim.audioPlayers.alive(), 0);
    EXPECT_EQ(h.sim.mainLoop.scheduledTimers(), 0u);
    // The failure path ends by deactivating the session again.
    EXPECT_EQ(h.sim.recorder.snapshot().back(), kDeactivate);
    // Ten seconds would hold five ticks of 1.8 s, so a timer left behind would show in the count.
    h.sim.mainLoop.advance(10);
    EXPECT_EQ(h.sim.vibration.count(), vibrationsBefore);
  }
}

INSTANTIATE_TEST_SUITE_P(Steps, FailingStart,
                         ::testing::Values(StartFailure{"category",
                                                        [](PluginHarness& h, const std::string& d) {
                                                          h.sim.audioSession.failNext(
                                                              SimAudioSession::Op::SetCategory, d);
                                                        }},
                                           StartFailure{"activation",
                                                        [](PluginHarness& h, const std::string& d) {
                                                          // The last argument picks the activating call. A
                                                          // start deactivates the session first, and a failure
                                                          // landing there would not reject it.
                                                          h.sim.audioSession.failNext(
                                                              SimAudioSession::Op::SetActive, d,
                                                              true);
                                                        }},
                                           StartFailure{"player",
                                                        [](PluginHarness& h, const std::string& d) {
                                                          h.sim.audioPlayers.failNext(d);
                                                        }}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(Ringtone, AFailingDeactivationDoesNotStopTheStart) {
  h.sim.audioSession.failNext(SimAudioSession::Op::SetActive, "deactivation refused", false);
  auto answer = start();
  ASSERT_TRUE(answer.has_value());
  EXPECT_TRUE(answer->resolved);
  expectRinging(true);
  // The refusal leaves no trace: the start resolves and no line reaches the device log.
  EXPECT_TRUE(h.sim.deviceLog.lines().empty());
}

TEST_F(Ringtone, StopWhileSilentStillDeactivatesTheSession) {
  auto answer = h.call("stopIncomingRingtone");
  ASSERT_TRUE(answer.has_value());
  EXPECT_TRUE(answer->resolved);
  EXPECT_EQ(answer->data, Value::object());
  EXPECT_EQ(h.sim.recorder.take(), (std::vector<Value>{kDeactivate}));
}

TEST_F(Ringtone, StopWhileRingingInvalidatesStopsAndDeactivates) {
  start();
  h.sim.recorder.clear();
  h.call("stopIncomingRingtone");
  EXPECT_EQ(h.sim.recorder.take(), (std::vector<Value>{kInvalidate, kStopPlayer, kDeactivate}));
  expectRinging(false);
}

struct VoiceSessionCase {
  const char* name;
  const char* method;
  Value options;
  bool stillRinging;
};

class RingingAndVoiceSession : public ::testing::TestWithParam<VoiceSessionCase> {};

TEST_P(RingingAndVoiceSession, JoinPastItsChecksAndLeaveSilenceTheRinging) {
  const auto& c = GetParam();
  PluginHarness h;
  h.call("startIncomingRingtone");
  h.call(c.method, c.options);
  auto state = h.plugin->stateSnapshot();
  EXPECT_EQ(state.hasRingtonePlayer, c.stillRinging) << c.name;
  EXPECT_EQ(state.hasVibrationTimer, c.stillRinging) << c.name;
  EXPECT_EQ(h.sim.audioPlayers.playing(), c.stillRinging ? 1 : 0) << c.name;
  // The start has vibrated once already, so a timer still running brings the count to 2 at 1.8 s,
  // and a removed one leaves it at 1.
  h.sim.mainLoop.advance(1.8);
  EXPECT_EQ(h.sim.vibration.count(), c.stillRinging ? 2 : 1) << c.name;
}

// A complete join ends the ringing, while one without a uid or with an empty channel leaves it
// alone.
INSTANTIATE_TEST_SUITE_P(
    Table, RingingAndVoiceSession,
    ::testing::Values(
        VoiceSessionCase{"leave", "leave", Value::object(), false},
        VoiceSessionCase{"join", "join", {{"appId", "a"}, {"channel", "c"}, {"uid", "u"}}, false},
        VoiceSessionCase{"joinWithoutUid", "join", {{"appId", "a"}, {"channel", "c"}}, true},
        VoiceSessionCase{
            "joinWithEmptyChannel", "join", {{"appId", "a"}, {"channel", ""}, {"uid", "u"}}, true}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
