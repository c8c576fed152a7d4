#pragma once
// The real-time voice engine, as the plugin uses it.
#include <cstdint>
#include <memory>
#include <string>

namespace platform {

// The engine's numbers, as web layers and servers already know them. Values arrive and leave as
// these integers; a value outside a list is passed on as it is, never interpreted.
enum class ChannelProfile : int { Communication = 0, LiveBroadcasting = 1 };
enum class AudioScenario : int { Default = 0 };
enum class ClientRole : int { Broadcaster = 1, Audience = 2 };

enum class ConnectionState : int {
  Disconnected = 1,
  Connecting = 2,
  Connected = 3,
  Reconnecting = 4,
  Failed = 5,
};

enum class ConnectionChangedReason : int {
  Connecting = 0,
  JoinSuccess = 1,
  Interrupted = 2,
  BannedByServer = 3,
  JoinFailed = 4,
  LeaveChannel = 5,
  InvalidAppId = 6,
  InvalidChannelName = 7,
  InvalidToken = 8,
  TokenExpired = 9,
  RejectedByServer = 10,
  SettingProxyServer = 11,
  RenewToken = 12,
  ClientIpAddressChanged = 13,
  KeepAliveTimeout = 14,
};

// Error codes of didOccurError that the engine raises itself; others may come from a server.
enum class EngineError : int {
  TimedOut = 10,  // a join that did not settle in time
  JoinRejected = 17,
  InvalidAppId = 101,
  InvalidChannelName = 102,
  TokenExpired = 109,
  InvalidToken = 110,
};

struct RtcEngineConfig {
  std::string appId;
  ChannelProfile channelProfile = ChannelProfile::Communication;
  AudioScenario audioScenario = AudioScenario::Default;
  void setAppId(std::string id) { appId = std::move(id); }
  void setChannelProfile(ChannelProfile profile) { channelProfile = profile; }
  void setAudioScenario(AudioScenario scenario) { audioScenario = scenario; }
};

// Channel media options with no field set: the engine's defaults apply.
struct RtcChannelMediaOptions {};

// The call's sound devices, and whether one works: Stalled is a microphone that gives no sound
// or a speaker that takes none (the engine reopens it and the call goes on meanwhile).
enum class AudioDevice : int { Microphone = 0, Speaker = 1 };
enum class AudioDeviceState : int { Working = 0, Stalled = 1 };

class VoiceEngine;

// Callbacks arrive on a thread the engine chooses.
class VoiceEngineDelegate {
 public:
  virtual ~VoiceEngineDelegate() = default;
  virtual void didJoinChannel(VoiceEngine& engine, const std::string& channel, std::uint32_t uid,
                              int elapsed) = 0;
  virtual void didOccurError(VoiceEngine& engine, int errorCode) = 0;
  virtual void connectionChangedToState(VoiceEngine& engine, ConnectionState state,
                                        ConnectionChangedReason reason) = 0;
  // The token of the call expires in `expiresInMs` (at most 30 s, 0 when it already has): time
  // to get a fresh one from the app's server and hand it to renewToken. Once per token, and only
  // where the engine can tell a token's expiry.
  virtual void tokenWillExpire(VoiceEngine& engine, std::int64_t expiresInMs) {
    (void)engine;
    (void)expiresInMs;
  }
  // Another participant is in the call: each one already there once our join resolves, then
  // each one who comes. `userAccount`: the account they joined with (their join's "uid").
  virtual void userJoined(VoiceEngine& /*engine*/, const std::string& /*userAccount*/) {}
  // A participant left the call: `reason` 0 they left, 1 they dropped (removed, or gone without
  // a word).
  virtual void userOffline(VoiceEngine& /*engine*/, const std::string& /*userAccount*/,
                           int /*reason*/) {}
  // A sound device of the call stalled, or works again.
  virtual void audioDeviceStateChanged(VoiceEngine& /*engine*/, AudioDevice /*device*/,
                                       AudioDeviceState /*state*/) {}
};

// Results of the setters are engine status codes; the plugin ignores them.
class VoiceEngine {
 public:
  virtual ~VoiceEngine() = default;
  virtual int enableAudio() = 0;
  // The microphone: no recording stream is opened until this is true (the person's permission);
  // meanwhile the call sends silence.
  virtual int enableLocalAudio(bool enabled) = 0;
  virtual int muteLocalAudioStream(bool muted) = 0;
  virtual int adjustRecordingSignalVolume(int volume) = 0;
  virtual int setClientRole(ClientRole role) = 0;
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
class VoiceEngineFactory {
 public:
  virtual ~VoiceEngineFactory() = default;
  // The delegate is held weakly, as a delegate is.
  virtual std::shared_ptr<VoiceEngine> sharedEngineWithConfig(
      const RtcEngineConfig& config, std::weak_ptr<VoiceEngineDelegate> delegate) = 0;
  // Releases the shared engine; returns once no callback of it runs any more. The next
  // sharedEngineWithConfig yields a new engine.
  virtual void destroy() = 0;
};

}  // namespace platform
