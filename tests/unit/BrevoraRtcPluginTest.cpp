// The plugin's registered identity, method table and initial state.
#include <gtest/gtest.h>

#include "tests/support/PluginHarness.h"

namespace {

// Each test builds a fresh harness and looks at the plugin from outside: the table it registers, a
// snapshot of its state before any call, and its answers to options of the wrong type. The last
// test posts calls, waits until the harness is idle, then compares the number of answers with a
// count kept while posting.
TEST(BrevoraRtcPlugin, IdentityAndTheFifteenMethodsInOrder) {
  brevora::test::PluginHarness h;
  EXPECT_EQ(h.plugin->identifier(), "BrevoraRtcPlugin");
  EXPECT_EQ(h.plugin->jsName(), "BrevoraRtc");
  const std::vector<std::string> expected = {"requestMicrophonePermission",
                                             "join",
                                             "leave",
                                             "setMuted",
                                             "setSpeakerMuted",
                                             "setSpeakerphoneOn",
                                             "setVolume",
                                             "renewToken",
                                             "startIncomingRingtone",
                                             "stopIncomingRingtone",
                                             "startCallMonitor",
                                             "stopCallMonitor",
                                             "getCallMonitorState",
                                             "consumeCallAction",
                                             "reportCallEnded"};
  std::vector<std::string> names;
  for (const auto& m : h.plugin->pluginMethods()) {
    names.push_back(m.name);
    EXPECT_EQ(m.returnType, shell::ReturnType::Promise) << m.name;
    EXPECT_TRUE(m.invoke) << m.name;
  }
  // Comparing whole vectors makes the order part of the check, so a method moved or inserted fails
  // here just as a dropped one does.
  EXPECT_EQ(names, expected);
}

TEST(BrevoraRtcPlugin, InitialState) {
  brevora::test::PluginHarness h;
  auto s = h.plugin->stateSnapshot();
  EXPECT_FALSE(s.hasEngine);
  EXPECT_FALSE(s.hasJoinCall);
  EXPECT_TRUE(s.speakerOn);
  EXPECT_FALSE(s.speakerMuted);
  EXPECT_EQ(s.volume, 100);
  EXPECT_FALSE(s.hasRingtonePlayer);
  EXPECT_FALSE(s.hasVibrationTimer);
}

TEST(BrevoraRtcPlugin, EveryMethodIsAnsweredExactlyOnceWhateverItCarries) {
  // Compared by difference, because the count is static and may already hold double answers from
  // earlier tests in the process.
  const auto doubleBefore = shell::CallAudit::doubleAnswers();
  brevora::test::PluginHarness h;
  const shell::Value odd[] = {shell::Value::object(),
                              {{"appId", 1}, {"muted", "yes"}, {"volume", 1e300}, {"on", nullptr}},
                              {{"token", {{"nested", true}}}, {"callId", shell::Value::array()}}};
  int expected = 0;
  for (const auto& options : odd) {
    for (const auto& m : h.plugin->pluginMethods()) {
      if (m.name == "requestMicrophonePermission") continue;  // may wait for the user
      if (m.name == "join") continue;                         // may wait for the engine
      h.post(m.name, options);
      // Counted in the loop, so it follows the table: 13 of the fifteen methods for each of 3
      // option values make 39.
      ++expected;
    }
  }
  h.waitIdle();
  EXPECT_EQ(h.outbound.answers().size(), static_cast<std::size_t>(expected));
  // The total alone could not tell one call missed and another answered twice from a correct run.
  EXPECT_EQ(shell::CallAudit::doubleAnswers(), doubleBefore);
}

}  // namespace
