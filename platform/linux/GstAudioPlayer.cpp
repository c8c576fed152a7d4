#include "platform/linux/GstAudioPlayer.h"

namespace platform::linux_audio {

GstAudioPlayerFactory::GstAudioPlayerFactory(std::shared_ptr<SoundServer> server)
    : server_(std::move(server)) {}
GstAudioPlayerFactory::~GstAudioPlayerFactory() = default;

std::optional<std::string> GstAudioPlayerFactory::missingElements() {
  return std::string("not built yet");
}

std::unique_ptr<AudioPlayer> GstAudioPlayerFactory::initWithData(const std::vector<std::uint8_t>&,
                                                                 Error& error) {
  error = Error{"GStreamer", 1, "not built yet"};
  return nullptr;
}

}  // namespace platform::linux_audio
