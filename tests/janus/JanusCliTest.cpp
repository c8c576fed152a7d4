// The whole plugin path in real mode: brevora-cli, started in the client host with the Janus
// settings in its environment, joins a room and leaves it as the web layer would ask.
#include <gtest/gtest.h>

#include "engine/JanusEngine.h"
#include "tests/support/CliProcess.h"
#include "tests/support/PulseServer.h"
#include "tests/support/janus/JanusNet.h"

namespace brevora::test {
namespace {

using Value = CliProcess::Value;

std::vector<Value> connectionEvents(const std::vector<Value>& lines) {
  std::vector<Value> out;
  for (const auto& line : lines) {
    if (line.value("event", "") == "rtcConnectionState") out.push_back(line["data"]);
  }
  return out;
}

TEST(JanusCli, RealModeJoinResolvesWithConnectionEventsInOrderAndLeaveResolves) {
  if (auto why = janusNetUnavailable()) GTEST_SKIP() << *why;
  ASSERT_NE(currentNet(), nullptr);
  if (auto missing = engine::JanusEngineFactory::missingElements()) {
    FAIL() << "the engine cannot run here: " << *missing;
  }
  ASSERT_FALSE(PulseServer::unavailable().has_value()) << *PulseServer::unavailable();
  JanusServer janus(*currentNet());
  // The microphone is the null sink's monitor and the speaker the null sink: real devices of a
  // private sound server.
  PulseServer pulse;
  CliProcess cli({"--microphone", "granted"},
                 {"BREVORA_JANUS_URLS=" + janus.url(), "BREVORA_JANUS_ROOM_KEY=" + janus.adminKey(),
                  "BREVORA_JANUS_ALLOW_INSECURE=1", "PULSE_SERVER=" + pulse.server()});

  cli.send({{"id", "j"},
            {"method", "join"},
            {"plugin", "BrevoraRtc"},
            {"options",
             {{"appId", "cli-app"}, {"channel", "cli-room"}, {"uid", "7"}, {"token", "tok"}}}});
  const auto joined = cli.readId("j", std::chrono::seconds(60));
  ASSERT_TRUE(joined.has_value()) << cli.stderrText();
  EXPECT_TRUE(joined->contains("resolved")) << joined->dump() << "\n" << cli.stderrText();
  EXPECT_EQ(connectionEvents(cli.skipped),
            (std::vector<Value>{{{"state", "connecting"}, {"reason", 0}},
                                {{"state", "connected"}, {"reason", 1}}}))
      << cli.stderrText();

  cli.skipped.clear();
  cli.send({{"id", "l"}, {"method", "leave"}, {"plugin", "BrevoraRtc"}});
  const auto left = cli.readId("l", std::chrono::seconds(60));
  ASSERT_TRUE(left.has_value()) << cli.stderrText();
  EXPECT_TRUE(left->contains("resolved")) << left->dump();
  // Whatever follows until the driver ends at the end of its input: the output's end is known.
  cli.closeInput();
  std::vector<Value> rest = cli.skipped;
  while (auto line = cli.read(std::chrono::seconds(60))) rest.push_back(*line);
  EXPECT_EQ(cli.wait(std::chrono::seconds(60)), 0) << cli.stderrText();
  // Leaving the room reports nothing but the disconnection, if anything.
  const auto after = connectionEvents(rest);
  if (!after.empty()) {
    EXPECT_EQ(after, (std::vector<Value>{{{"state", "disconnected"}, {"reason", 5}}}));
  }
}

}  // namespace
}  // namespace brevora::test
