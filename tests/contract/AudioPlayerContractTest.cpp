// What every audio player keeps: a factory that returns no player says why; stop silences the
// player before it returns, however often it is called and whether or not the player played; a
// player released while playing is silent at once.
#include "tests/contract/AudioPlayerContract.h"

namespace brevora::contract {
namespace {

TEST_P(AudioPlayerContract, AFactoryThatReturnsNoPlayerSaysWhy) {
  auto wav = wavImage();
  const std::vector<std::uint8_t> truncated(wav.begin(), wav.begin() + 30);
  struct Case {
    const char* name;
    std::vector<std::uint8_t> data;
    bool madeToFail;
  };
  const Case cases[] = {
      {"empty data", {}, false},
      {"not a sound file", std::vector<std::uint8_t>(64, '#'), false},
      {"a truncated header", truncated, false},
      {"a playable sound, the device failing", wav, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.madeToFail && !driver_->failNext()) continue;
    platform::Error error;
    auto player = driver_->factory().initWithData(c.data, error);
    if (c.madeToFail) {
      EXPECT_EQ(player, nullptr);
    }
    if (!player) {
      EXPECT_FALSE(error.localizedDescription.empty());
    }
  }
}

TEST_P(AudioPlayerContract, StopSilencesAtOnceAndCanBeRepeated) {
  if (auto why = driver_->cannotPlay()) GTEST_SKIP() << *why;
  enum Step { Play, Stop };
  const std::pair<const char*, std::vector<Step>> cases[] = {
      {"stop before any play", {Stop}},
      {"play, stop", {Play, Stop}},
      {"play, stop, stop", {Play, Stop, Stop}},
      {"play, stop, play, stop", {Play, Stop, Play, Stop}},
      {"play twice, stop once", {Play, Play, Stop}},
  };
  for (const auto& [name, steps] : cases) {
    SCOPED_TRACE(name);
    auto player = ringingPlayer();
    ASSERT_NE(player, nullptr);
    for (Step step : steps) {
      if (step == Play) {
        EXPECT_TRUE(player->play());
      } else {
        player->stop();
        EXPECT_FALSE(driver_->sounding()) << "still sounding when stop returned";
      }
    }
  }
}

TEST_P(AudioPlayerContract, APlayerReleasedWhilePlayingIsSilentAtOnce) {
  if (auto why = driver_->cannotPlay()) GTEST_SKIP() << *why;
  auto player = ringingPlayer();
  ASSERT_NE(player, nullptr);
  EXPECT_TRUE(player->play());
  player.reset();
  EXPECT_FALSE(driver_->sounding());
}

}  // namespace
}  // namespace brevora::contract
