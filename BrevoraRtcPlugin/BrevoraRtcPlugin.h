#pragma once
// The call plugin, reached from the web layer as "BrevoraRtc": voice session, audio levels,
// engine events, the incoming ringtone and the call-monitor methods.
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/AudioPlayer.h"
#include "platform/AudioSession.h"
#include "platform/DeviceLog.h"
#include "platform/MainLoop.h"
#include "platform/Vibration.h"
#include "platform/VoiceEngine.h"
#include "shell/Plugin.h"

namespace brevora {

class CallMonitor;

// The services the plugin reaches the device through; chosen by the composition root.
struct BrevoraRtcServices {
  platform::VoiceEngineFactory& engineFactory;
  platform::AudioSession& audioSession;
  platform::AudioPlayerFactory& audioPlayers;
  platform::Vibration& vibration;
  platform::MainLoop& mainLoop;
  platform::DeviceLog& deviceLog;
  // The call monitor to hook up at load; null means CallMonitor::shared().
  CallMonitor* callMonitor = nullptr;
};

class BrevoraRtcPlugin final : public shell::Plugin, public platform::VoiceEngineDelegate {
 public:
  explicit BrevoraRtcPlugin(BrevoraRtcServices services);
  ~BrevoraRtcPlugin() override;

  // Registered-plugin contract.
  const std::string& identifier() const override { return identifier_; }
  const std::string& jsName() const override { return jsName_; }
  const std::vector<shell::PluginMethod>& pluginMethods() const override { return pluginMethods_; }
  std::vector<std::string> eventNames() const override;

  void load() override;

  // Web-layer methods.
  void startCallMonitor(const shell::PluginCallPtr& call);
  void stopCallMonitor(const shell::PluginCallPtr& call);
  void getCallMonitorState(const shell::PluginCallPtr& call);
  void consumeCallAction(const shell::PluginCallPtr& call);
  void reportCallEnded(const shell::PluginCallPtr& call);
  void answerCall(const shell::PluginCallPtr& call);
  void requestMicrophonePermission(const shell::PluginCallPtr& call);
  void join(const shell::PluginCallPtr& call);
  void leave(const shell::PluginCallPtr& call);
  void setMuted(const shell::PluginCallPtr& call);
  void setSpeakerMuted(const shell::PluginCallPtr& call);
  void setSpeakerphoneOn(const shell::PluginCallPtr& call);
  void setVolume(const shell::PluginCallPtr& call);
  void renewToken(const shell::PluginCallPtr& call);
  void startIncomingRingtone(const shell::PluginCallPtr& call);
  void stopIncomingRingtone(const shell::PluginCallPtr& call);

  // The WAV image of the ringtone. Pure; public so tests and the benchmark can reach it.
  static std::vector<std::uint8_t> makeRingtoneData();

  // Engine callbacks, on the engine's thread.
  void didJoinChannel(platform::VoiceEngine& engine, const std::string& channel, std::uint32_t uid,
                      int elapsed) override;
  void didOccurError(platform::VoiceEngine& engine, int errorCode) override;
  void connectionChangedToState(platform::VoiceEngine& engine, platform::ConnectionState state,
                                platform::ConnectionChangedReason reason) override;
  void audioDeviceStateChanged(platform::VoiceEngine& engine, platform::AudioDevice device,
                               platform::AudioDeviceState state) override;
  void userJoined(platform::VoiceEngine& engine, const std::string& userAccount) override;
  void userOffline(platform::VoiceEngine& engine, const std::string& userAccount,
                   int reason) override;
  void tokenWillExpire(platform::VoiceEngine& engine, std::int64_t expiresInMs) override;

  // A consistent copy of the stored state, for tests and diagnostics.
  struct StateSnapshot {
    bool hasEngine = false;
    bool hasJoinCall = false;
    bool speakerOn = true;
    bool speakerMuted = false;
    std::int64_t volume = 100;
    bool hasRingtonePlayer = false;
    bool hasVibrationTimer = false;
  };
  StateSnapshot stateSnapshot() const;

 private:
  void stopIncomingRingtoneInternal();
  void configureAudioSession();
  void leaveEngine();
  // Whether the audio session holds the person's permission to record.
  bool microphoneGranted();
  // The permission was granted: a live engine opens its microphone.
  void microphonePermitted();
  // 0 while the speaker is silenced, else the stored volume. Call with mutex_ held.
  int effectivePlaybackVolumeLocked() const;
  // Applies `changeLocked` under the lock as a speaker preference, then hands the effective
  // playback volume to a live engine and resolves the call.
  void changePlayback(const shell::PluginCallPtr& call, const std::function<void()>& changeLocked);
  CallMonitor& monitor() const;

  const std::string identifier_ = "BrevoraRtcPlugin";
  const std::string jsName_ = "BrevoraRtc";
  const std::vector<shell::PluginMethod> pluginMethods_;

  BrevoraRtcServices services_;

  // One lock over the stored state below. Never held while calling out (engine, audio, answers).
  mutable std::mutex mutex_;
  std::shared_ptr<platform::VoiceEngine> engine;
  shell::PluginCallPtr joinCall;
  bool speakerOn = true;
  bool speakerMuted = false;
  std::int64_t volume = 100;
  std::unique_ptr<platform::AudioPlayer> ringtonePlayer;
  std::shared_ptr<platform::Timer> vibrationTimer;
  // Bumped by every speaker-preference setter, so the join confirmation (on the engine's thread)
  // can tell that a setter ran while it was handing the preferences to the engine.
  std::uint64_t speakerPreferencesGeneration = 0;
};

}  // namespace brevora
