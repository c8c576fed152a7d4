#include "platform/linux/MicrophonePermission.h"

namespace platform::linux_audio {

struct MicrophonePermission::State {
  std::optional<bool> preset;
};

MicrophonePermission::MicrophonePermission(KeyValueStore&, std::optional<bool> preset,
                                           PermissionPrompt)
    : state_(std::make_shared<State>()) {
  state_->preset = preset;
}
MicrophonePermission::~MicrophonePermission() = default;

RecordPermission MicrophonePermission::recordPermission() {
  if (!state_->preset) return RecordPermission::Undetermined;
  return *state_->preset ? RecordPermission::Granted : RecordPermission::Denied;
}

void MicrophonePermission::requestRecordPermission(std::function<void(bool)> completion) {
  completion(state_->preset.value_or(false));
}

}  // namespace platform::linux_audio
