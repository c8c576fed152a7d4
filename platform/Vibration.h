/*
 * Interface for playing a system sound by id, with the vibration's id beside it.
 */
#pragma once
#include <cstdint>

namespace platform {

inline constexpr std::uint32_t kSystemSoundVibrate = 4095;

class Vibration {
 public:
  virtual ~Vibration() = default;
  virtual void playSystemSound(std::uint32_t soundId) = 0;  // no result
};

}  // namespace platform
