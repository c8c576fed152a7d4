#include "platform/linux/PulseAudioSession.h"

#include <mutex>

namespace platform::linux_audio {

std::string PulseAudioSession::mediaRoleFor(AudioCategory category, AudioMode,
                                            std::uint64_t options) {
  // Recording and playing is a call: "phone" streams hold other audio (role-cork pauses music
  // and video) and are routed as a call. A call's voice must be heard over media, so it does
  // so with mix-with-others too.
  if (category == AudioCategory::PlayAndRecord) return "phone";
  // Plain playback that mixes with others is a notification such as the ringtone: "event" leaves
  // other audio playing. Playback that does not mix is media of our own: "music", which other
  // applications' calls may pause in turn.
  return (options & CategoryOption::MixWithOthers) != 0 ? "event" : "music";
}

struct PulseAudioSession::State {
  std::shared_ptr<SoundServer> server;
  std::shared_ptr<MicrophonePermission> permission;
  mutable std::mutex mutex;
  AudioCategory category = AudioCategory::Playback;
  AudioMode mode = AudioMode::Default;
  std::uint64_t options = 0;
  bool active = false;
};

PulseAudioSession::PulseAudioSession(std::shared_ptr<SoundServer> server,
                                     std::shared_ptr<MicrophonePermission> permission)
    : state_(std::make_unique<State>()) {
  state_->server = std::move(server);
  state_->permission = std::move(permission);
}
PulseAudioSession::~PulseAudioSession() = default;

Failure PulseAudioSession::setCategory(AudioCategory category, AudioMode mode,
                                       std::uint64_t options) {
  std::lock_guard lock(state_->mutex);
  state_->category = category;
  state_->mode = mode;
  state_->options = options;
  // Under the lock, so that concurrent changes leave role and category alike.
  state_->server->setMediaRole(mediaRoleFor(category, mode, options));
  return std::nullopt;
}

Failure PulseAudioSession::setActive(bool active, std::uint64_t) {
  if (!active) {
    // Our streams stop holding other audio; releasing cannot fail.
    state_->server->releaseStreams();
    std::lock_guard lock(state_->mutex);
    state_->active = false;
    return std::nullopt;
  }
  // Outside the lock: the check may take up to a few seconds against a server that hangs.
  if (auto why = state_->server->unreachable()) return Error{"SoundServer", 1, *why};
  std::lock_guard lock(state_->mutex);
  state_->active = true;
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
