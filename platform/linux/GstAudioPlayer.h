#pragma once
// Audio players on GStreamer: an in-memory sound file looped seamlessly on the sound server, with
// the media role the audio session gives our streams.
#include <memory>
#include <optional>
#include <string>

#include "platform/AudioPlayer.h"
#include "platform/linux/SoundServer.h"

namespace platform::linux_audio {

class GstAudioPlayerFactory final : public AudioPlayerFactory {
 public:
  explicit GstAudioPlayerFactory(std::shared_ptr<SoundServer> server);
  ~GstAudioPlayerFactory() override;

  // None when GStreamer and every element a player needs are there; otherwise what is missing.
  static std::optional<std::string> missingElements();

  // The sound file is copied and parsed at once: one GStreamer cannot play fails here with the
  // parser's error.
  std::unique_ptr<AudioPlayer> initWithData(const std::vector<std::uint8_t>& data,
                                            Error& error) override;

  // GStreamer pipelines made by players (and by initWithData's parsing) that are not finalised
  // yet: none once every player has stopped. For tests and diagnostics.
  static int livePipelines();

 private:
  std::shared_ptr<SoundServer> server_;
};

}  // namespace platform::linux_audio
