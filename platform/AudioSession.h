#pragma once
// The process-wide audio session.
#include <cstdint>
#include <functional>

#include "platform/Error.h"

namespace platform {

enum class AudioCategory { PlayAndRecord, Playback };
enum class AudioMode { VoiceChat, Default };

// Raw option values of the audio session.
namespace CategoryOption {
inline constexpr std::uint64_t MixWithOthers = 1;
inline constexpr std::uint64_t AllowBluetooth = 4;
}  // namespace CategoryOption
namespace SetActiveOption {
inline constexpr std::uint64_t NotifyOthersOnDeactivation = 1;
}  // namespace SetActiveOption

// Four-character codes: 'grnt', 'deny', 'undt'. Other values can arrive from a platform.
enum class RecordPermission : std::uint32_t {
  Granted = 0x67726e74,
  Denied = 0x64656e79,
  Undetermined = 0x756e6474,
};

class AudioSession {
 public:
  virtual ~AudioSession() = default;
  virtual Failure setCategory(AudioCategory category, AudioMode mode, std::uint64_t options) = 0;
  virtual Failure setActive(bool active, std::uint64_t options) = 0;
  virtual RecordPermission recordPermission() = 0;
  // The completion runs exactly once, on any thread (before this returns, when the answer is
  // known at once), with the user's answer.
  virtual void requestRecordPermission(std::function<void(bool granted)> completion) = 0;
};

}  // namespace platform
