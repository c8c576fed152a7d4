#include "platform/linux/PulseAudioSession.h"

#include <mutex>

namespace platform::linux_audio {

struct PulseAudioSession::State {
  std::shared_ptr<SoundServer> server;
  std::shared_ptr<MicrophonePermission> permission;
  mutable std::mutex mutex;
  AudioCategory category = AudioCategory::Playback;
  bool active = false;
};

PulseAudioSession::PulseAudioSession(std::shared_ptr<SoundServer> server,
                                     std::shared_ptr<MicrophonePermission> permission)
    : state_(std::make_unique<State>()) {
  state_->server = std::move(server);
  state_->permission = std::move(permission);
}
PulseAudioSession::~PulseAudioSession() = default;

Failure PulseAudioSession::setCategory(AudioCategory category, AudioMode, std::uint64_t) {
  std::lock_guard lock(state_->mutex);
  state_->category = category;
  return std::nullopt;
}

Failure PulseAudioSession::setActive(bool active, std::uint64_t) {
  if (active) {
    if (auto why = state_->server->unreachable()) return Error{"SoundServer", 1, *why};
  }
  std::lock_guard lock(state_->mutex);
  state_->active = active;
  return std::nullopt;
}

RecordPermission PulseAudioSession::recordPermission() {
  return state_->permission->recordPermission();
}

void PulseAudioSession::requestRecordPermission(std::function<void(bool)> completion) {
  state_->permission->requestRecordPermission(std::move(completion));
}

bool PulseAudioSession::active() const {
  std::lock_guard lock(state_->mutex);
  return state_->active;
}

AudioCategory PulseAudioSession::category() const {
  std::lock_guard lock(state_->mutex);
  return state_->category;
}

}  // namespace platform::linux_audio
