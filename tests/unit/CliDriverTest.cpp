// brevora-cli as a user drives it: JSON lines in, answers, events and sim results out.
#include <gio/gio.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>

#include "base/glib/GLibPtr.h"
#include "tests/support/ChildEnvironment.h"
#include "tests/support/CliProcess.h"
#include "tests/support/ServicesLine.h"
#include "tests/support/TempDir.h"
#include "tests/support/glib/PrivateBus.h"

namespace {

using brevora::test::CliProcess;
using Value = CliProcess::Value;

TEST(CliDriver, RejectsMalformedLinesAndKeepsGoing) {
  CliProcess cli;
  const std::pair<const char*, Value> lines[] = {
      {"this is not json", nullptr},
      {"[1,2,3]", nullptr},
      {R"({"id":"a"})", "a"},
      {R"({"id":"b","method":["x"]})", "b"},
      {R"({"id":"c","method":"setVolume","options":"loud"})", "c"},
      {R"({"id":"d","method":"setVolume","options":{"volume":4)", "d"},  // cut short
  };
  for (const auto& [line, id] : lines) {
    cli.sendLine(line);
    auto answer = cli.read();
    ASSERT_TRUE(answer.has_value()) << line;
    EXPECT_EQ((*answer)["id"], id) << line;
    EXPECT_EQ((*answer)["rejected"]["code"], "invalid_message") << line;
  }
  auto unknownPlugin = cli.call({{"id", 1}, {"plugin", "Nope"}, {"method", "x"}});
  EXPECT_EQ(unknownPlugin["rejected"]["code"], "unknown_plugin");
  auto unknownMethod = cli.call({{"id", 2}, {"method", "Join"}});  // names are case-sensitive
  EXPECT_EQ(unknownMethod["rejected"]["code"], "unknown_method");
  // Still serving after all of it, with "options" absent.
  EXPECT_EQ(cli.call({{"id", 3}, {"method", "leave"}}),
            (Value{{"id", 3}, {"resolved", Value::object()}}));
  cli.closeInput();
  EXPECT_EQ(cli.wait(), 0);
}

std::string nested(std::size_t levels) {
  return std::string(levels, '[') + std::string(levels, ']');
}

// Far deeper than any real message: refused while parsing, as deep as the stack could never
// copy it; the driver answers each with the id it read first, where there is one, and goes on.
TEST(CliDriver, RefusesDeeplyNestedMessagesAndKeepsGoing) {
  const std::string deep = nested(100000);
  const std::pair<std::string, Value> lines[] = {
      {R"({"id":)" + deep + R"(,"method":"leave"})", nullptr},
      {R"({"id":"options","method":"setVolume","options":{"volume":)" + deep + "}}", "options"},
      {R"({"id":"sim","sim":"push.incoming","payload":{"callId":)" + deep + "}}", "sim"},
      {R"({"id":"simArg","sim":"time.advance","seconds":)" + deep + "}", "simArg"},
  };
  CliProcess cli;
  for (const auto& [line, id] : lines) {
    cli.sendLine(line);
    auto answer = cli.read();
    ASSERT_TRUE(answer.has_value()) << "no answer to a line of " << line.size() << " bytes";
    EXPECT_EQ((*answer)["id"], id);
    EXPECT_EQ((*answer)["rejected"]["code"], "invalid_message") << answer->dump();
  }
  EXPECT_EQ(cli.sim("calls"), Value::array());  // none of them reached a service
  EXPECT_EQ(cli.call({{"id", 1}, {"method", "leave"}}),
            (Value{{"id", 1}, {"resolved", Value::object()}}));
  cli.closeInput();
  EXPECT_EQ(cli.wait(), 0);
}

// Whole numbers beyond the signed 64-bit range are refused, not wrapped (2^64 - 17 is no -17).
TEST(CliDriver, SimNumbersOutOfRangeAreRefused) {
  CliProcess cli;
  const std::pair<const char*, Value> cases[] = {
      {"engine.joinResult", {{"value", 18446744073709551599u}}},
      {"engine.joinResult", {{"value", 9223372036854775808u}}},
      {"engine.joinResult", {{"value", 2147483648}}},
      {"engine.didOccurError", {{"code", 18446744073709551615u}}},
      {"engine.connectionChanged", {{"state", 3}, {"reason", 18446744073709551614u}}},
      {"engine.userJoined", {{"uid", 4294967296}}},
      {"engine.userOffline", {{"uid", -1}, {"reason", 0}}},
  };
  for (const auto& [command, fields] : cases) {
    auto reply = cli.sim(command, fields);
    EXPECT_EQ(reply["rejected"]["code"], "invalid_sim") << command << " " << fields.dump();
  }
  // Nothing was set: the next join is not refused with a wrapped value.
  cli.send({{"id", "j"},
            {"method", "join"},
            {"options", {{"appId", "A"}, {"channel", "C"}, {"uid", "u"}}}});
  EXPECT_EQ(cli.sim("engine.didJoinChannel"), (Value{{"fired", true}}));
  const Value joined{{"id", "j"}, {"resolved", Value::object()}};
  EXPECT_NE(std::find(cli.skipped.begin(), cli.skipped.end(), joined), cli.skipped.end());
}

TEST(CliDriver, RecordsEngineOperationsAndFiresCallbacksBeforeAnsweringTheSim) {
  CliProcess cli;
  cli.send({{"id", "j"},
            {"method", "join"},
            {"plugin", "BrevoraRtc"},
            {"options", {{"appId", "A"}, {"channel", "C"}, {"uid", "007"}, {"token", "T"}}}});
  auto calls = cli.sim("calls");
  std::vector<Value> engine;
  for (const auto& c : calls) {
    if (c["service"] == "engine") engine.push_back(c);
  }
  ASSERT_FALSE(engine.empty());
  EXPECT_EQ(
      engine.front(),
      (Value{{"service", "engine"}, {"op", "sharedEngineWithConfig"}, {"args", {"A", 0, 0}}}));
  EXPECT_EQ(
      engine.back(),
      (Value{{"service", "engine"}, {"op", "joinChannelByToken"}, {"args", {"T", "C", "007"}}}));
  EXPECT_TRUE(cli.sim("calls").empty());  // taken by the previous query

  cli.send({{"id", "s1"}, {"sim", "engine.connectionChanged"}, {"state", 3}, {"reason", 0}});
  cli.send({{"id", "s2"}, {"sim", "engine.didJoinChannel"}});
  std::vector<Value> out;
  while (out.size() < 4) {
    auto line = cli.read();
    ASSERT_TRUE(line.has_value());
    out.push_back(*line);
  }
  EXPECT_EQ(out[0], (Value{{"event", "rtcConnectionState"},
                           {"data", {{"state", "connected"}, {"reason", 0}}}}));
  EXPECT_EQ(out[1]["id"], "s1");
  EXPECT_EQ(out[2], (Value{{"id", "j"}, {"resolved", Value::object()}}));
  EXPECT_EQ(out[3]["id"], "s2");
  EXPECT_EQ(out[3]["result"], (Value{{"fired", true}}));

  // Who else is in the call reaches the page as it came.
  cli.send({{"id", "u1"}, {"sim", "engine.userJoined"}, {"uid", 4294967295u}});
  cli.send({{"id", "u2"}, {"sim", "engine.userOffline"}, {"uid", 7}, {"reason", 1}});
  out.clear();
  while (out.size() < 4) {
    auto line = cli.read();
    ASSERT_TRUE(line.has_value());
    out.push_back(*line);
  }
  EXPECT_EQ(out[0], (Value{{"event", "rtcUserJoined"}, {"data", {{"uid", 4294967295u}}}}));
  EXPECT_EQ(out[2], (Value{{"event", "rtcUserOffline"}, {"data", {{"uid", 7}, {"reason", 1}}}}));

  cli.sim("engine.joinResult", {{"value", -17}});
  auto refused = cli.call({{"id", "k"},
                           {"method", "join"},
                           {"options", {{"appId", "A"}, {"channel", "C"}, {"uid", "u"}}}});
  EXPECT_EQ(refused["rejected"],
            (Value{{"message", "Agora joinChannel failed: -17"}, {"code", "agora_-17"}}));
}

TEST(CliDriver, SimCommandsAreCheckedAndNeedSimulatedMode) {
  {
    CliProcess cli;
    EXPECT_EQ(cli.sim("no.such.thing")["rejected"]["code"], "unknown_sim");
    EXPECT_EQ(cli.sim("engine.didOccurError")["rejected"]["code"], "invalid_sim");  // no code
    EXPECT_EQ(cli.sim("engine.didOccurError", {{"code", "17"}})["rejected"]["code"], "invalid_sim");
    EXPECT_EQ(cli.sim("engine.didJoinChannel"), (Value{{"fired", false}}));  // no engine yet
  }
  CliProcess real(std::vector<std::string>{});
  EXPECT_EQ(real.sim("calls")["rejected"]["code"], "unavailable");
  real.closeInput();
  EXPECT_EQ(real.wait(), 0);
  EXPECT_NE(real.stderrText().find("simulated services:"), std::string::npos);
}

// Real mode has no doubles to drive: a service without a real implementation refuses at once,
// so every method is answered, none waits.
TEST(CliDriver, RealModeAnswersEveryMethodAtOnce) {
  CliProcess real(std::vector<std::string>{});
  const std::pair<const char*, Value> expected[] = {
      {"join",
       {{"rejected",
         {{"code", "agora_unavailable"},
          {"message", "Agora joinChannel failed: engine unavailable"}}}}},
      {"requestMicrophonePermission", {{"resolved", {{"granted", false}}}}},
      {"startIncomingRingtone", nullptr},
      {"stopIncomingRingtone", {{"resolved", Value::object()}}},
      {"setMuted", {{"resolved", Value::object()}}},
      {"setSpeakerMuted", {{"resolved", Value::object()}}},
      {"setSpeakerphoneOn", {{"resolved", Value::object()}}},
      {"setVolume", {{"resolved", Value::object()}}},
      {"renewToken", {{"resolved", Value::object()}}},
      {"leave", {{"resolved", Value::object()}}},
      {"startCallMonitor", nullptr},
      {"getCallMonitorState", nullptr},
      {"consumeCallAction", {{"resolved", Value::object()}}},
      {"reportCallEnded", {{"resolved", Value::object()}}},
      {"stopCallMonitor", {{"resolved", Value::object()}}},
  };
  int id = 1;
  for (const auto& [method, answer] : expected) {
    Value options = Value::object();
    if (std::string(method) == "join") options = {{"appId", "a"}, {"channel", "c"}, {"uid", "u"}};
    Value line = real.call({{"id", id}, {"method", method}, {"options", options}});
    EXPECT_EQ(line["id"], id) << method;
    EXPECT_TRUE(line.contains("resolved") || line.contains("rejected")) << method;
    if (!answer.is_null()) {
      line.erase("id");
      EXPECT_EQ(line, answer) << method;
    }
    ++id;
  }
  // The audio session is real: with no sound server it refuses the ringtone saying so.
  const Value ring = real.call({{"id", "r"}, {"method", "startIncomingRingtone"}})["rejected"];
  EXPECT_EQ(ring["code"], "ringtone_start_failed");
  EXPECT_EQ(ring["message"].get<std::string>().rfind(
                "Unable to start incoming ringtone: no sound server: ", 0),
            0U)
      << ring;
  real.closeInput();
  EXPECT_EQ(real.wait(), 0);
  auto services = brevora::test::servicesOf(real.stderrText());
  EXPECT_EQ(services["engine"], "unavailable") << real.stderrText();
  EXPECT_EQ(services["audioSession"], "real") << real.stderrText();
}

// Standard output is the protocol alone, however loud the libraries below are told to be: a real
// run on a session bus (push registry, notifications, vibration), GStreamer (the player, the
// engine's pipeline) and libnice, with GLib's debug messages, GDBus's own tracing (g_print) and
// GStreamer's log all switched on. Every line out is a JSON object; what they said went to
// standard error. Both pipes are read to the end at once, so the child never waits on a full one.
TEST(CliDriver, LibraryMessagesNeverReachTheProtocol) {
  brevora::test::PrivateBus bus;
  brevora::test::TempDir home("brevora-cli-loud");
  std::vector<std::string> env = brevora::test::childEnvironment(
      {"DBUS_SESSION_BUS_ADDRESS=" + bus.address(), "XDG_DATA_HOME=" + home.path().string(),
       "PULSE_SERVER=unix:" + (home.path() / "no-sound-server").string(), "G_MESSAGES_DEBUG=all",
       "G_DBUS_DEBUG=all", "GST_DEBUG=4", "NICE_DEBUG=all",
       // Nothing listens there: the engine starts a call that fails.
       "BREVORA_JANUS_URLS=http://127.0.0.1:1/janus"},
      {"GST_DEBUG_FILE="});
  auto launcher = base::glib::adopt(g_subprocess_launcher_new(
      static_cast<GSubprocessFlags>(G_SUBPROCESS_FLAGS_STDIN_PIPE | G_SUBPROCESS_FLAGS_STDOUT_PIPE |
                                    G_SUBPROCESS_FLAGS_STDERR_PIPE)));
  std::vector<char*> envp = brevora::test::pointersInto(env);
  g_subprocess_launcher_set_environ(launcher.get(), envp.data());
  GError* error = nullptr;
  auto child = base::glib::adopt(
      g_subprocess_launcher_spawn(launcher.get(), &error, BREVORA_CLI_PATH, nullptr));
  ASSERT_TRUE(child) << error->message;
  const std::string input =
      R"({"id":1,"method":"getCallMonitorState"})"
      "\n"
      R"({"id":2,"method":"startCallMonitor"})"
      "\n"
      R"({"id":3,"method":"startIncomingRingtone"})"
      "\n"
      R"({"id":4,"method":"join","options":{"appId":"a","channel":"c","uid":"u","token":"t"}})"
      "\n"
      R"({"id":5,"method":"leave"})"
      "\n";
  g_autofree char* out = nullptr;
  g_autofree char* err = nullptr;
  ASSERT_TRUE(
      g_subprocess_communicate_utf8(child.get(), input.c_str(), nullptr, &out, &err, &error))
      << error->message;
  ASSERT_TRUE(g_subprocess_get_if_exited(child.get()));
  EXPECT_EQ(g_subprocess_get_exit_status(child.get()), 0) << err;

  std::istringstream lines(out != nullptr ? out : "");
  std::vector<Value> answered;
  for (std::string line; std::getline(lines, line);) {
    Value parsed = Value::parse(line, nullptr, false);
    ASSERT_TRUE(parsed.is_object()) << "not a protocol line on standard output: " << line;
    if (parsed.contains("id")) answered.push_back(parsed["id"]);
  }
  std::sort(answered.begin(), answered.end());  // join's answer may come after leave's
  EXPECT_EQ(answered, (std::vector<Value>{1, 2, 3, 4, 5}));
  const std::string said = err != nullptr ? err : "";
  EXPECT_NE(said.find("GDBus-debug:"), std::string::npos) << "GDBus said nothing";
  EXPECT_NE(said.find("GST_INIT"), std::string::npos) << "GStreamer said nothing";
}

}  // namespace
