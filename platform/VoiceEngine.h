#pragma once
// The real-time voice engine, as the plugin uses it.
#include <cstdint>
#include <memory>
#include <string>

namespace platform {

struct RtcEngineConfig {
  std::string appId;
  int channelProfile = 0;  // 0: communication
  int audioScenario = 0;   // 0: default
  void setAppId(std::string id) { appId = std::move(id); }
  void setChannelProfile(int profile) { channelProfile = profile; }
  void setAudioScenario(int scenario) { audioScenario = scenario; }
};

// Channel media options with no field set: the engine's defaults apply.
struct RtcChannelMediaOptions {};

class VoiceEngine;

// Callbacks arrive on a thread the engine chooses.
class VoiceEngineDelegate {
 public:
  virtual ~VoiceEngineDelegate() = default;
  virtual void didJoinChannel(VoiceEngine& engine, const std::string& channel, std::uint32_t uid,
                              int elapsed) = 0;
  virtual void didOccurError(VoiceEngine& engine, int errorCode) = 0;
  virtual void connectionChangedToState(VoiceEngine& engine, int state, int reason) = 0;
};

// Results of the setters are engine status codes; the plugin ignores them.
class VoiceEngine {
 public:
  virtual ~VoiceEngine() = default;
  virtual int enableAudio() = 0;
  virtual int enableLocalAudio(bool enabled) = 0;
  virtual int muteLocalAudioStream(bool muted) = 0;
  virtual int adjustRecordingSignalVolume(int volume) = 0;
  virtual int setClientRole(int role) = 0;
  virtual int setEnableSpeakerphone(bool enabled) = 0;
  virtual int adjustPlaybackSignalVolume(int volume) = 0;
  // 0: accepted, the outcome follows as a callback; anything else is a refusal code.
  virtual std::int32_t joinChannelByToken(const std::string& token, const std::string& channelId,
                                          const std::string& userAccount,
                                          const RtcChannelMediaOptions& options) = 0;
  virtual int renewToken(const std::string& token) = 0;
  virtual int leaveChannel() = 0;
};

// The engine's class-level operations: one shared engine at a time.
class VoiceEngineKit {
 public:
  virtual ~VoiceEngineKit() = default;
  // The delegate is held weakly, as a delegate is.
  virtual std::shared_ptr<VoiceEngine> sharedEngineWithConfig(
      const RtcEngineConfig& config, std::weak_ptr<VoiceEngineDelegate> delegate) = 0;
  // Releases the shared engine; returns once no callback of it runs any more. The next
  // sharedEngineWithConfig yields a new engine.
  virtual void destroy() = 0;
};

}  // namespace platform
