#pragma once
#include <cstdint>
#include <memory>
#include <vector>

#include "platform/Error.h"

namespace platform {

class AudioPlayer {
 public:
  virtual ~AudioPlayer() = default;
  virtual void setNumberOfLoops(int loops) = 0;  // -1: until stopped
  virtual void setVolume(float volume) = 0;      // 0 to 1
  virtual bool prepareToPlay() = 0;
  virtual bool play() = 0;
  virtual void stop() = 0;
};

class AudioPlayerFactory {
 public:
  virtual ~AudioPlayerFactory() = default;
  // A player for an in-memory sound file image, or null with `error` filled in.
  virtual std::unique_ptr<AudioPlayer> initWithData(const std::vector<std::uint8_t>& data,
                                                    Error& error) = 0;
};

}  // namespace platform
