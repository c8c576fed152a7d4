#include <string>

#include "BrevoraRtcPlugin/BrevoraRtcPlugin.h"

namespace brevora {

void BrevoraRtcPlugin::join(const shell::PluginCallPtr& call) {
  const std::string appId = call->getString("appId").value_or("");
  const std::string channel = call->getString("channel").value_or("");
  const std::string uid = call->getString("uid").value_or("");
  if (appId.empty() || channel.empty() || uid.empty()) {
    call->reject("appId, channel and uid are required", "invalid_options");
    return;
  }
  const std::string token = call->getString("token").value_or("");

  leaveEngine();
  configureAudioSession();

  platform::RtcEngineConfig config;
  config.setAppId(appId);
  config.setChannelProfile(platform::ChannelProfile::Communication);
  config.setAudioScenario(platform::AudioScenario::Default);
  // The engine holds its delegate weakly; a plugin not owned by a shared_ptr gets no callbacks.
  std::shared_ptr<platform::VoiceEngineDelegate> delegate =
      std::static_pointer_cast<BrevoraRtcPlugin>(weak_from_this().lock());
  auto created = services_.engineFactory.sharedEngineWithConfig(config, delegate);
  if (!created) {
    // A factory that cannot make an engine: answer rather than leave the web layer waiting.
    call->reject("Agora joinChannel failed: engine unavailable", "agora_unavailable");
    return;
  }

  bool speaker;
  int playback;
  {
    std::lock_guard lock(mutex_);
    engine = created;
    speaker = speakerOn;
    playback = effectivePlaybackVolumeLocked();
  }
  created->enableAudio();
  // The microphone only with the person's permission: read once the engine is stored, so that a
  // grant arriving meanwhile either is seen here or finds the engine (requestMicrophonePermission).
  created->enableLocalAudio(microphoneGranted());
  created->muteLocalAudioStream(false);
  created->adjustRecordingSignalVolume(100);
  created->setClientRole(platform::ClientRole::Broadcaster);  // two-way voice
  created->setEnableSpeakerphone(speaker);
  created->adjustPlaybackSignalVolume(playback);

  {
    std::lock_guard lock(mutex_);
    joinCall = call;
  }
  const std::int32_t result =
      created->joinChannelByToken(token, channel, uid, platform::RtcChannelMediaOptions{});
  if (result == 0) return;  // the engine's callbacks answer

  shell::PluginCallPtr refused;
  {
    std::lock_guard lock(mutex_);
    // An engine error may already have taken and answered the call.
    if (joinCall == call) refused = std::move(joinCall);
    joinCall.reset();
  }
  if (refused) {
    const std::string code = std::to_string(result);
    refused->reject("Agora joinChannel failed: " + code, "agora_" + code);
  }
}

void BrevoraRtcPlugin::leave(const shell::PluginCallPtr& call) {
  leaveEngine();
  call->resolve();
}

void BrevoraRtcPlugin::renewToken(const shell::PluginCallPtr& call) {
  const std::string token = call->getString("token").value_or("");
  std::shared_ptr<platform::VoiceEngine> live;
  {
    std::lock_guard lock(mutex_);
    live = engine;
  }
  if (!token.empty() && live) live->renewToken(token);
  call->resolve();
}

void BrevoraRtcPlugin::leaveEngine() {
  stopIncomingRingtoneInternal();

  shell::PluginCallPtr detached;
  std::shared_ptr<platform::VoiceEngine> old;
  {
    std::lock_guard lock(mutex_);
    detached = std::move(joinCall);
    old = std::move(engine);
  }
  // A detached join would otherwise never settle in the web layer.
  if (detached) {
    detached->reject("join was cancelled by leave or another join", "join_cancelled");
  }
  // Without the lock: destroy waits for the engine's callback thread, whose callbacks take it.
  if (old) {
    old->leaveChannel();
    services_.engineFactory.destroy();
  }
  services_.audioSession.setActive(false, platform::SetActiveOption::NotifyOthersOnDeactivation);
}

}  // namespace brevora
