#pragma once
// What answers for a service that this machine or this build cannot provide: every request fails
// at once with an error saying so, and every completion runs, so no caller waits on a service
// that will never come.
#include <string>

#include "platform/AudioPlayer.h"
#include "platform/AudioSession.h"
#include "platform/CallProvider.h"
#include "platform/PushRegistry.h"
#include "platform/Vibration.h"
#include "platform/VoiceEngine.h"

namespace platform::unavailable {

// The error every refusal carries: "<service> unavailable: <why>".
Error unavailableError(const std::string& service, const std::string& why);

// No engine can be made: a join is refused at once.
class VoiceEngineFactoryUnavailable final : public VoiceEngineFactory {
 public:
  std::shared_ptr<VoiceEngine> sharedEngineWithConfig(const RtcEngineConfig&,
                                                      std::weak_ptr<VoiceEngineDelegate>) override {
    return nullptr;
  }
  void destroy() override {}
};

// Every activation and category change fails; the microphone counts as refused.
class AudioSessionUnavailable final : public AudioSession {
 public:
  explicit AudioSessionUnavailable(std::string why) : why_(std::move(why)) {}
  Failure setCategory(AudioCategory, AudioMode, std::uint64_t) override;
  Failure setActive(bool active, std::uint64_t) override;
  RecordPermission recordPermission() override { return RecordPermission::Denied; }
  void requestRecordPermission(std::function<void(bool)> completion) override;

 private:
  std::string why_;
};

class AudioPlayerFactoryUnavailable final : public AudioPlayerFactory {
 public:
  explicit AudioPlayerFactoryUnavailable(std::string why) : why_(std::move(why)) {}
  std::unique_ptr<AudioPlayer> initWithData(const std::vector<std::uint8_t>&,
                                            Error& error) override;

 private:
  std::string why_;
};

// Vibration has no result to refuse with: nothing happens.
class VibrationUnavailable final : public Vibration {
 public:
  void playSystemSound(std::uint32_t) override {}
};

// Registries that never deliver: no token, no push.
class PushRegistryFactoryUnavailable final : public PushRegistryFactory {
 public:
  std::shared_ptr<PushRegistry> initWithQueue(MainLoop&) override;
};

// Every incoming-call report is refused.
class CallProviderFactoryUnavailable final : public CallProviderFactory {
 public:
  explicit CallProviderFactoryUnavailable(std::string why) : why_(std::move(why)) {}
  std::shared_ptr<CallProvider> initWithConfiguration(const ProviderConfiguration&) override;

 private:
  std::string why_;
};

}  // namespace platform::unavailable
