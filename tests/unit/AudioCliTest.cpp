/*
 * Runs the command-line driver as a child process and checks its audio behaviour from outside:
 * ringing on a simulated clock, injected audio failures, microphone permission and the export of
 * the ringtone to a file. Plugin methods go in through call() or send() and simulator commands
 * through sim(); what the plugin did to the platform comes back from the "calls" command, which
 * empties the record as it is read. Each scenario starts a CliProcess of its own, so clock,
 * pending failures and record begin afresh. The tests move the clock with time.advance instead of
 * sleeping.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "BrevoraRtcPlugin/BrevoraRtcPlugin.h"
#include "tests/support/CliProcess.h"

namespace {

using brevora::test::CliProcess;
using brevora::test::method;
using Value = CliProcess::Value;

// The recorded operations of one service since the last "calls".
std::vector<Value> callsOf(CliProcess& cli, const std::string& service) {
  // Reading takes the entries of all services, not just the one asked for, so a second callsOf()
  // for another service finds nothing from before the first. A test that needs several services
  // reads "calls" once and compares the whole list.
  std::vector<Value> out;
  for (const auto& entry : cli.sim("calls")) {
    if (entry["service"] == service) out.push_back(entry);
  }
  return out;
}

TEST(AudioCli, RingingVibratesAsTheClockIsAdvancedAndStops) {
  CliProcess cli;
  EXPECT_EQ(cli.call(method("startIncomingRingtone"))["resolved"], Value::object());
  EXPECT_EQ(callsOf(cli, "vibration").size(), 1u);

  // The vibration repeats every 1.8 s, so 3.7 s covers the repeats at 1.8 and 3.6. The count is 2
  // and not 3 because the first vibration was already taken from the record above.
  EXPECT_EQ(cli.sim("time.advance", {{"seconds", 3.7}}), (Value{{"now", 3.7}}));
  EXPECT_EQ(callsOf(cli, "vibration").size(), 2u);

  cli.call(method("stopIncomingRingtone"));
  // A surviving timer would fire eleven more times in these 20 s. The exact list below therefore
  // shows both the order of the shutdown (timer, player, session) and that no vibration follows
  // it.
  cli.sim("time.advance", {{"seconds", 20}});
  auto calls = cli.sim("calls");
  EXPECT_EQ(calls,
            (Value{{{"service", "timer"}, {"op", "invalidate"}, {"args", Value::array()}},
                   {{"service", "player"}, {"op", "stop"}, {"args", Value::array()}},
                   {{"service", "audioSession"}, {"op", "setActive"}, {"args", {false, 1}}}}));
}

// The clock counts whole ticks: steps that add up to 1.8 s reach the second vibration exactly
// there, however their decimal fractions fall in binary.
TEST(AudioCli, ClockStepsAddUpExactly) {
  // Each pair makes 1.8 s, for example 3 x 0.6. Added up as doubles, 0.6 three times gives
  // 1.7999999999999998, which would fall just short of the repeat due at 1.8.
  const std::pair<double, int> steps[] = {{0.6, 3}, {0.2, 9}, {0.1, 18}, {1.8, 1}};
  for (const auto& [step, count] : steps) {
    CliProcess cli;
    cli.call(method("startIncomingRingtone"));
    EXPECT_EQ(callsOf(cli, "vibration").size(), 1u);
    Value now;
    for (int i = 0; i < count; ++i) now = cli.sim("time.advance", {{"seconds", step}});
    EXPECT_EQ(now, (Value{{"now", 1.8}})) << count << " x " << step;
    // The vibration of the start was read and removed above, so this 1 is the repeat at 1.8 s.
    EXPECT_EQ(callsOf(cli, "vibration").size(), 1u) << count << " x " << step;
  }
  // The longest step allowed: an hour holds exactly 2000 more periods.
  CliProcess cli;
  cli.call(method("startIncomingRingtone"));
  cli.sim("time.advance", {{"seconds", 1.8}});
  EXPECT_EQ(cli.sim("time.advance", {{"seconds", 3600}}), (Value{{"now", 3601.8}}));
  // Nothing has read the record since the start, so the total is 1 at the start, 1 at 1.8 s and
  // 3600 / 1.8 = 2000 in the hour, the last one falling exactly on 3601.8.
  EXPECT_EQ(callsOf(cli, "vibration").size(), 2002u);
}

// A sim command with its fields, named for the test's output.
struct SimCase {
  const char* name;
  const char* command;
  Value fields;
};

class AudioCliFailure : public ::testing::TestWithParam<SimCase> {};

TEST_P(AudioCliFailure, RejectsTheNextStartWithTheGivenText) {
  const auto& c = GetParam();
  CliProcess cli;
  Value fields = c.fields;
  // The cases share one text, added here to a copy because the parameter is const.
  fields["message"] = "device is busy";
  EXPECT_EQ(cli.sim(c.command, fields), Value(true)) << c.name;
  auto answer = cli.call(method("startIncomingRingtone"));
  EXPECT_EQ(answer["rejected"],
            (Value{{"message", "Unable to start incoming ringtone: device is busy"},
                   {"code", "ringtone_start_failed"}}))
      << c.name;
  EXPECT_TRUE(callsOf(cli, "vibration").empty()) << c.name;
  // Only the next one fails.
  EXPECT_TRUE(cli.call(method("startIncomingRingtone")).contains("resolved")) << c.name;
}

// Three different steps of the start fail in turn, yet the caller gets the same code and text for
// each.
INSTANTIATE_TEST_SUITE_P(
    Table, AudioCliFailure,
    ::testing::Values(SimCase{"category", "audio.fail", {{"op", "setCategory"}}},
                      SimCase{"activation", "audio.fail", {{"op", "setActive"}, {"active", true}}},
                      SimCase{"player", "player.fail", Value::object()}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(AudioCli, FailedCategoryDuringJoinWritesOneLogLine) {
  CliProcess cli;
  cli.sim("audio.fail", {{"op", "setCategory"}, {"message", "category refused"}});
  // Sent without waiting for an answer, because this join stays open until the leave below settles
  // it.
  cli.send({{"id", "j"},
            {"method", "join"},
            {"options", {{"appId", "a"}, {"channel", "c"}, {"uid", "u"}}}});
  EXPECT_EQ(callsOf(cli, "log"),
            (std::vector<Value>{{{"service", "log"},
                                 {"op", "line"},
                                 {"args",
                                  {"Brevora audio session configuration failed: "
                                   "category refused"}}}}));
  // Settles the waiting join so the driver can finish at once.
  cli.call(method("leave"));
}

TEST(AudioCli, PermissionFollowsTheSimulatedState) {
  CliProcess cli;
  cli.sim("audio.recordPermission", {{"value", "denied"}});
  EXPECT_EQ(cli.call(method("requestMicrophonePermission"))["resolved"],
            (Value{{"granted", false}}));
  cli.sim("audio.recordPermission", {{"value", "granted"}});
  EXPECT_EQ(cli.call(method("requestMicrophonePermission"))["resolved"],
            (Value{{"granted", true}}));

  cli.sim("audio.recordPermission", {{"value", "undetermined"}});
  cli.send({{"id", "p"}, {"method", "requestMicrophonePermission"}});
  EXPECT_EQ(cli.sim("audio.answerPermission", {{"granted", true}}), (Value{{"answered", 1}}));
  // The completion answers while the sim command runs, so the answer may precede its reply.
  std::optional<Value> answer;
  // Lines that sim() read on the way to its own reply are kept in skipped. Asking readId() first
  // could wait for an answer that has already been read.
  for (const auto& line : cli.skipped) {
    if (line.contains("id") && line["id"] == "p") answer = line;
  }
  if (!answer) answer = cli.readId("p");
  ASSERT_TRUE(answer.has_value());
  EXPECT_EQ((*answer)["resolved"], (Value{{"granted", true}}));
}

class AudioCliBadArguments : public ::testing::TestWithParam<SimCase> {};

TEST_P(AudioCliBadArguments, AreRejectedAndTheDriverGoesOn) {
  const auto& c = GetParam();
  CliProcess cli;
  auto reply = cli.sim(c.command, c.fields);
  ASSERT_TRUE(reply.contains("rejected")) << c.name << ": " << reply.dump();
  EXPECT_EQ(reply["rejected"]["code"], "invalid_sim") << c.name;
  // An ordinary call still gets its answer, so the refused command has not ended the driver.
  EXPECT_TRUE(cli.call(method("stopIncomingRingtone")).contains("resolved")) << c.name;
}

// In activeOnCategory each field is valid by itself, but active does not go with setCategory.
// 3600.5 lies just above the 3600 that ClockStepsAddUpExactly shows to be accepted.
INSTANTIATE_TEST_SUITE_P(
    Table, AudioCliBadArguments,
    ::testing::Values(SimCase{"unknownOp", "audio.fail", {{"op", "play"}, {"message", "x"}}},
                      SimCase{"noMessage", "audio.fail", {{"op", "setActive"}}},
                      SimCase{"activeOnCategory",
                              "audio.fail",
                              {{"op", "setCategory"}, {"message", "x"}, {"active", true}}},
                      SimCase{"unknownPermission", "audio.recordPermission", {{"value", "maybe"}}},
                      SimCase{"grantedAsText", "audio.answerPermission", {{"granted", "yes"}}},
                      SimCase{"playerWithoutMessage", "player.fail", Value::object()},
                      SimCase{"negativeSeconds", "time.advance", {{"seconds", -1}}},
                      SimCase{"secondsAsText", "time.advance", {{"seconds", "1"}}},
                      // Past an hour per step: 1e308 would fire the vibration timer until
                      // memory ran out.
                      SimCase{"secondsBeyondAnHour", "time.advance", {{"seconds", 3600.5}}},
                      SimCase{"secondsHuge", "time.advance", {{"seconds", 1e308}}}),
    [](const auto& info) { return std::string(info.param.name); });

class WriteRingtone : public ::testing::Test {
 protected:
  // The process id keeps test processes that run side by side out of each other's folder. Tests
  // within one process reuse the name, which TearDown frees again.
  void SetUp() override {
    dir =
        std::filesystem::temp_directory_path() / ("brevora-ringtone-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
  }
  void TearDown() override { std::filesystem::remove_all(dir); }
  std::filesystem::path dir;
};

TEST_F(WriteRingtone, WritesTheImageAndExits) {
  const auto path = dir / "ring tone.wav";
  CliProcess cli({"--write-ringtone", path.string()});
  EXPECT_EQ(cli.wait(), 0);
  std::ifstream file(path, std::ios::binary);
  // The extra parentheses around the first iterator keep this line from being parsed as a function
  // declaration.
  std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(file)),
                                  std::istreambuf_iterator<char>());
  EXPECT_EQ(bytes, brevora::BrevoraRtcPlugin::makeRingtoneData());
}

TEST_F(WriteRingtone, FailsWhenThePathCannotBeWritten) {
  // The folder "missing" is not created, so the file cannot be opened. This failure exits with 1,
  // whereas a missing argument exits with 2 (NeedsAPath).
  CliProcess cli({"--write-ringtone", (dir / "missing" / "r.wav").string()});
  EXPECT_EQ(cli.wait(), 1);
  EXPECT_NE(cli.stderrText().find("cannot write"), std::string::npos);
}

TEST_F(WriteRingtone, NeedsAPath) {
  CliProcess cli({"--write-ringtone"});
  EXPECT_EQ(cli.wait(), 2);
}

}  // namespace
