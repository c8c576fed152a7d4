#pragma once
// The audio player's contract suite and the driver each implementation supplies. The rules are in
// AudioPlayerContractTest.cpp; the drivers and their instantiations live in files of their own,
// so that a driver on GStreamer or a sound server is built only where they are.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/AudioPlayer.h"
#include "tests/contract/ContractSupport.h"

namespace brevora::contract {

// A short 16-bit mono PCM WAV image: a tone of `seconds`.
inline std::vector<std::uint8_t> wavImage(double seconds = 0.2) {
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

}  // namespace brevora::contract
