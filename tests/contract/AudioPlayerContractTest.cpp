// What every audio player keeps: a factory that returns no player says why; stop silences the
// player before it returns, however often it is called and whether or not the player played; a
// player released while playing is silent at once.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/AudioPlayer.h"
#include "platform/sim/SimAudio.h"
#include "platform/unavailable/UnavailableServices.h"
#include "tests/contract/ContractSupport.h"

namespace brevora::contract {
namespace {

// A short 16-bit mono PCM WAV image: a tone of `seconds`.
std::vector<std::uint8_t> wavImage(double seconds = 0.2) {
  constexpr std::uint32_t kRate = 8000;
  const auto samples = static_cast<std::uint32_t>(seconds * kRate);
  std::vector<std::uint8_t> out;
  auto put = [&out](std::uint32_t value, int bytes) {
    for (int i = 0; i < bytes; ++i) out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
  };
  auto tag = [&out](const char* text) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(text[i]));
  };
  tag("RIFF");
  put(36 + samples * 2, 4);
  tag("WAVE");
  tag("fmt ");
  put(16, 4);
  put(1, 2);  // PCM
  put(1, 2);  // mono
  put(kRate, 4);
  put(kRate * 2, 4);
  put(2, 2);
  put(16, 2);
  tag("data");
  put(samples * 2, 4);
  for (std::uint32_t i = 0; i < samples; ++i) {
    const double tone = std::sin(2 * 3.14159265358979 * 440 * i / kRate);
    put(static_cast<std::uint16_t>(static_cast<std::int16_t>(tone * 8000)), 2);
  }
  return out;
}

// Builds a factory and tells whether its players' sound is going out.
class AudioPlayerDriver {
 public:
  virtual ~AudioPlayerDriver() = default;
  virtual platform::AudioPlayerFactory& factory() = 0;
  // Why no player can be made, if none can.
  virtual std::optional<std::string> cannotPlay() const { return std::nullopt; }
  // Makes the next initWithData fail; false when it cannot be made to.
  virtual bool failNext() = 0;
  // Whether sound of any player of the factory is going out now. Asked right after a call
  // returns: a stop that silences later is not immediate.
  virtual bool sounding() = 0;
};

class SimAudioPlayerDriver final : public AudioPlayerDriver {
 public:
  platform::AudioPlayerFactory& factory() override { return players_; }
  bool failNext() override {
    players_.failNext("no output device");
    return true;
  }
  bool sounding() override { return players_.playing() > 0; }

 private:
  platform::sim::CallRecorder recorder_;
  platform::sim::SimAudioPlayerFactory players_{recorder_};
};

class UnavailableAudioPlayerDriver final : public AudioPlayerDriver {
 public:
  platform::AudioPlayerFactory& factory() override { return players_; }
  std::optional<std::string> cannotPlay() const override { return "the stand-in makes no players"; }
  bool failNext() override { return true; }  // it always fails
  bool sounding() override { return false; }

 private:
  platform::unavailable::AudioPlayerFactoryUnavailable players_{"no sound server"};
};

using AudioPlayerImplementation = Implementation<AudioPlayerDriver>;

class AudioPlayerContract : public testing::TestWithParam<AudioPlayerImplementation> {
 protected:
  void SetUp() override { driver_ = GetParam().make(); }

  // A player of a looping sound, ready to play.
  std::unique_ptr<platform::AudioPlayer> ringingPlayer() {
    platform::Error error;
    auto player = driver_->factory().initWithData(wavImage(), error);
    if (!player) {
      ADD_FAILURE() << "no player for a playable sound: " << error.localizedDescription;
      return nullptr;
    }
    player->setNumberOfLoops(-1);
    player->setVolume(0.5F);
    EXPECT_TRUE(player->prepareToPlay());
    return player;
  }

  std::unique_ptr<AudioPlayerDriver> driver_;
};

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

INSTANTIATE_TEST_SUITE_P(
    Platform, AudioPlayerContract,
    testing::Values(
        AudioPlayerImplementation{"Sim", [] { return std::make_unique<SimAudioPlayerDriver>(); }},
        AudioPlayerImplementation{"Unavailable",
                                  [] { return std::make_unique<UnavailableAudioPlayerDriver>(); }}),
    ImplementationName());

}  // namespace
}  // namespace brevora::contract
