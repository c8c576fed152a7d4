#pragma once
// The real voice engine: a channel's call is an AudioBridge room on a Janus server, reached over
// the Janus API, with WebRTC media (ICE, DTLS-SRTP, Opus) from GStreamer's webrtcbin.
#include <memory>
#include <optional>
#include <string>

#include "engine/CallMedia.h"
#include "engine/EngineSettings.h"
#include "platform/DeviceLog.h"
#include "platform/VoiceEngine.h"
#include "platform/linux/SoundServer.h"

namespace engine {

class JanusEngineFactory final : public platform::VoiceEngineFactory {
 public:
  // `log`: where failures with no call to answer go (the media, an unusable server URL).
  JanusEngineFactory(EngineSettings settings,
                     std::shared_ptr<platform::linux_audio::SoundServer> sound,
                     platform::DeviceLog* log = nullptr);
  ~JanusEngineFactory() override;  // destroys the shared engine

  // None when GStreamer has every element a call needs; otherwise what is missing.
  static std::optional<std::string> missingElements();

  std::shared_ptr<platform::VoiceEngine> sharedEngineWithConfig(
      const platform::RtcEngineConfig& config,
      std::weak_ptr<platform::VoiceEngineDelegate> delegate) override;
  void destroy() override;

  // For tests and benchmarks: engines made from now on hand what they render to `tap` when the
  // settings' sinkDescription holds an appsink named "out" (e.g. "appsink name=out sync=true").
  // Called on a streaming thread.
  void setReceivedAudio(ReceivedAudio tap);
  // For tests and benchmarks: engines made from now on hand the microphone's audio to `tap` as it
  // enters the call, writable. Called on the microphone's streaming thread.
  void setSentAudio(SentAudio tap);
  // For tests: the latency the shared engine's speaker sink was last told to allow for, in
  // nanoseconds (see CallMedia::playbackLatencyNs); none without an engine or media.
  std::optional<std::int64_t> playbackLatencyNs();
  // For tests and benchmarks: what the shared engine's media measured and chose; none without an
  // engine or media.
  std::optional<MediaStats> mediaStats();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace engine
