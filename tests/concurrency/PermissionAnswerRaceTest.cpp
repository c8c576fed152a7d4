// Microphone-permission completions answer their calls from the platform's own thread while the
// call queue keeps serving.
#include <gtest/gtest.h>

#include <thread>

#include "tests/support/PluginHarness.h"

namespace {

// Fifty permission requests are first left pending, then one separate thread answers them all
// while this thread posts fifty setVolume calls.
TEST(PermissionAnswerRace, CompletionsFromAnotherThreadAnswerEachCallOnce) {
  brevora::test::PluginHarness h;
  constexpr int kRequests = 50;
  std::vector<shell::Value> ids;
  for (int i = 0; i < kRequests; ++i) ids.push_back(h.post("requestMicrophonePermission"));
  // Without this wait some requests might not have reached the audio session when the answer
  // comes.
  h.waitIdle();
  ASSERT_EQ(h.sim.audioSession.pendingPermissionRequests(), static_cast<std::size_t>(kRequests));

  std::thread platformThread([&] { h.sim.audioSession.answerPermission(true); });
  for (int i = 0; i < kRequests; ++i) h.post("setVolume", {{"volume", i}});
  platformThread.join();
  h.waitIdle();

  for (const auto& id : ids) {
    auto answer = h.outbound.answerFor(id);
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(answer->data, (shell::Value{{"granted", true}}));
  }
  // 50 permission answers plus 50 for setVolume make 100; a duplicate would push the total past
  // it.
  EXPECT_EQ(h.outbound.answers().size(), static_cast<std::size_t>(2 * kRequests));
}

}  // namespace
