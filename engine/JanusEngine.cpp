#include "engine/JanusEngine.h"

namespace engine {

struct JanusEngineKit::State {
  EngineSettings settings;
  std::shared_ptr<platform::linux_audio::SoundServer> sound;
};

JanusEngineKit::JanusEngineKit(EngineSettings settings,
                               std::shared_ptr<platform::linux_audio::SoundServer> sound)
    : state_(std::make_unique<State>()) {
  state_->settings = std::move(settings);
  state_->sound = std::move(sound);
}

JanusEngineKit::~JanusEngineKit() {
  destroy();
}

std::optional<std::string> JanusEngineKit::missingElements() {
  return std::string("not built yet");
}

std::shared_ptr<platform::VoiceEngine> JanusEngineKit::sharedEngineWithConfig(
    const platform::RtcEngineConfig&, std::weak_ptr<platform::VoiceEngineDelegate>) {
  return nullptr;
}

void JanusEngineKit::destroy() {}

}  // namespace engine
