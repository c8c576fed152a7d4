// The harness itself: what the real-audio tests rely on from it holds on this machine.
#include "tests/support/PulseServer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

#include "tests/contract/ContractSupport.h"

namespace brevora::test {
namespace {

TEST(PulseServerHarness, RecordsAnotherStreamAndListsItWithItsRole) {
  if (auto why = PulseServer::unavailable()) GTEST_SKIP() << *why;
  PulseServer pulse;
  auto recorder = pulse.record();
  auto awake = pulse.keepAwake();  // not listed: the streams a test asks about are the others
  const auto start = recorder->now();
  auto music = pulse.playOther("music");
  auto inputs = pulse.sinkInputs();
  ASSERT_EQ(inputs.size(), 1u);
  EXPECT_EQ(inputs[0].mediaRole, "music");
  EXPECT_EQ(inputs[0].applicationName, "other");
  EXPECT_FALSE(inputs[0].corked);

  // Half a second of the tone, in the server's sample time.
  const auto wanted = start + pulse.rate();
  ASSERT_TRUE(recorder->waitFor(wanted)) << pulse.log();
  const auto samples = recorder->samples();
  float peak = 0;
  for (auto i = start + pulse.rate() / 2; i < wanted; ++i)
    peak = std::max(peak, std::abs(samples[i]));
  EXPECT_NEAR(peak, 0.1F, 0.01F);
}

// What the cork tests of our streams build on: the server asks a music stream to cork while a
// phone stream plays, and to resume after it.
TEST(PulseServerHarness, APhoneStreamCorksAMusicStreamThatHonoursTheRequest) {
  if (auto why = PulseServer::unavailable()) GTEST_SKIP() << *why;
  PulseServer pulse;
  auto music = pulse.playOther("music");
  auto musicCorked = [&] {
    for (const auto& input : pulse.sinkInputs()) {
      if (input.index == music->index()) return input.corked;
    }
    return false;
  };
  auto phone = pulse.playOther("phone", "caller");
  EXPECT_TRUE(contract::eventually(musicCorked));
  phone.reset();
  EXPECT_TRUE(contract::eventually([&] { return !musicCorked(); }));
}

}  // namespace
}  // namespace brevora::test
