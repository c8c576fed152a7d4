#include <string>
#include <utility>

#include "BrevoraRtcPlugin/BrevoraRtcPlugin.h"

namespace brevora {

namespace {
const char* connectionStateName(platform::ConnectionState state) {
  using enum platform::ConnectionState;
  switch (state) {
    case Connecting:
      return "connecting";
    case Connected:
      return "connected";
    case Reconnecting:
      return "reconnecting";
    case Failed:
      return "failed";
    case Disconnected:
      break;
  }
  return "disconnected";  // also for anything the engine may add
}
}  // namespace

void BrevoraRtcPlugin::didJoinChannel(platform::VoiceEngine& joined, const std::string&,
                                      std::uint32_t, int) {
  // Preferences changed while joining take effect now, on the engine that joined. A setter on
  // the call queue may cross this; applying again until nothing changed meanwhile keeps the
  // engine from ending on a stale value, without holding the lock while calling it.
  shell::PluginCallPtr waiting;
  for (;;) {
    bool speaker;
    int playback;
    std::uint64_t generation;
    {
      std::lock_guard lock(mutex_);
      speaker = speakerOn;
      playback = effectivePlaybackVolumeLocked();
      generation = speakerPreferencesGeneration;
    }
    joined.setEnableSpeakerphone(speaker);
    joined.adjustPlaybackSignalVolume(playback);
    std::lock_guard lock(mutex_);
    if (generation == speakerPreferencesGeneration) {
      waiting = std::exchange(joinCall, nullptr);
      break;
    }
  }
  if (waiting) waiting->resolve();
}

void BrevoraRtcPlugin::didOccurError(platform::VoiceEngine&, int errorCode) {
  shell::PluginCallPtr waiting;
  {
    std::lock_guard lock(mutex_);
    waiting = std::exchange(joinCall, nullptr);
  }
  if (!waiting) return;  // errors outside a join are not reported
  const std::string code = std::to_string(errorCode);
  waiting->reject("Agora error: " + code, "agora_" + code);
}

void BrevoraRtcPlugin::connectionChangedToState(platform::VoiceEngine&,
                                                platform::ConnectionState state,
                                                platform::ConnectionChangedReason reason) {
  notifyListeners("rtcConnectionState",
                  {{"state", connectionStateName(state)}, {"reason", static_cast<int>(reason)}});
}

void BrevoraRtcPlugin::tokenWillExpire(platform::VoiceEngine&, std::int64_t expiresInMs) {
  notifyListeners("rtcTokenWillExpire", {{"expiresInMs", expiresInMs}});
}

// Who else is in the call, for the page: each by the account they joined with, the same text
// as their join's "uid".
void BrevoraRtcPlugin::userJoined(platform::VoiceEngine&, const std::string& userAccount) {
  notifyListeners("rtcUserJoined", {{"uid", userAccount}});
}

void BrevoraRtcPlugin::userOffline(platform::VoiceEngine&, const std::string& userAccount,
                                   int reason) {
  notifyListeners("rtcUserOffline", {{"uid", userAccount}, {"reason", reason}});
}

// A sound device of the call stalled (the microphone gives no sound, the speaker takes none) or
// works again; the call goes on meanwhile. Values the engine may add later read as a stall of
// the microphone, the device a person can do something about.
void BrevoraRtcPlugin::audioDeviceStateChanged(platform::VoiceEngine&, platform::AudioDevice device,
                                               platform::AudioDeviceState state) {
  notifyListeners(
      "rtcAudioDeviceState",
      {{"device", device == platform::AudioDevice::Speaker ? "speaker" : "microphone"},
       {"state", state == platform::AudioDeviceState::Working ? "working" : "stalled"}});
}

}  // namespace brevora
