#pragma once
// The audio session on a PulseAudio-compatible sound server: holds category, mode, options and
// the active flag; the category decides the media role of our streams; activation checks that
// the server answers, deactivation ends our playing streams' hold on other audio; the
// microphone permission is the person's stored answer. Callable from any thread.
#include <memory>
#include <string>

#include "platform/AudioSession.h"
#include "platform/linux/MicrophonePermission.h"
#include "platform/linux/SoundServer.h"

namespace platform::linux_audio {

class PulseAudioSession final : public AudioSession {
 public:
  PulseAudioSession(std::shared_ptr<SoundServer> server,
                    std::shared_ptr<MicrophonePermission> permission);
  ~PulseAudioSession() override;

  Failure setCategory(AudioCategory category, AudioMode mode, std::uint64_t options) override;
  Failure setActive(bool active, std::uint64_t options) override;
  RecordPermission recordPermission() override;
  void requestRecordPermission(std::function<void(bool)> completion) override;

  bool active() const;
  AudioCategory category() const;

  // The media role our streams take under a category: "phone", "event" or "music".
  static std::string mediaRoleFor(AudioCategory category, AudioMode mode, std::uint64_t options);

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace platform::linux_audio
