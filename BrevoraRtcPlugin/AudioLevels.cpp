/*
 * Serves the web layer's microphone permission, mute, speaker and volume calls, and sets up the
 * audio session. The setters copy the engine pointer under mutex_, release the lock, call the
 * engine and then resolve. The copy keeps the engine alive even if another thread clears the
 * member meanwhile. Without an engine the speaker preferences are still stored and the call still
 * resolves.
 */
#include <algorithm>

#include "BrevoraRtcPlugin/BrevoraRtcPlugin.h"

namespace brevora {

bool BrevoraRtcPlugin::microphoneGranted() {
  return services_.audioSession.recordPermission() == platform::RecordPermission::Granted;
}

void BrevoraRtcPlugin::microphonePermitted() {
  std::shared_ptr<platform::VoiceEngine> current;
  {
    std::lock_guard lock(mutex_);
    current = engine;
  }
  if (current) current->enableLocalAudio(true);
}

// A refusal is an answer, not an error: each path resolves the call, and the page reads the
// outcome from "granted".
void BrevoraRtcPlugin::requestMicrophonePermission(const shell::PluginCallPtr& call) {
  switch (services_.audioSession.recordPermission()) {
    case platform::RecordPermission::Granted:
      microphonePermitted();
      call->resolve({{"granted", true}});
      return;
    case platform::RecordPermission::Undetermined: {
      // The completion keeps the call alive and answers it from whatever thread it runs on. A
      // grant during a call opens the microphone then; a refusal leaves it closed.
      std::weak_ptr<BrevoraRtcPlugin> self =
          std::static_pointer_cast<BrevoraRtcPlugin>(weak_from_this().lock());
      // The weak pointer keeps a pending request from holding the plugin alive. If the plugin is
      // gone by then, the page still gets its answer but no engine is touched.
      services_.audioSession.requestRecordPermission([call, self](bool granted) {
        if (auto plugin = self.lock(); plugin && granted) plugin->microphonePermitted();
        call->resolve({{"granted", granted}});
      });
      return;
    }
    case platform::RecordPermission::Denied:
      break;
  }
  // Denied, or a value this code does not know.
  call->resolve({{"granted", false}});
}

// Unlike the speaker setters, this stores nothing and leaves the preference generation alone. A
// missing "muted" counts as false.
void BrevoraRtcPlugin::setMuted(const shell::PluginCallPtr& call) {
  const bool muted = call->getBool("muted").value_or(false);
  std::shared_ptr<platform::VoiceEngine> current;
  {
    std::lock_guard lock(mutex_);
    current = engine;
  }
  if (current) current->muteLocalAudioStream(muted);
  call->resolve();
}

// `changeLocked` runs with mutex_ held, so it must not lock it again or call out. The change, the
// generation bump and the volume computed from it share one locked step, so no other thread sees
// one without the others.
void BrevoraRtcPlugin::changePlayback(const shell::PluginCallPtr& call,
                                      const std::function<void()>& changeLocked) {
  std::shared_ptr<platform::VoiceEngine> current;
  int playbackVolume = 0;
  {
    std::lock_guard lock(mutex_);
    changeLocked();
    ++speakerPreferencesGeneration;
    current = engine;
    playbackVolume = effectivePlaybackVolumeLocked();
  }
  if (current) current->adjustPlaybackSignalVolume(playbackVolume);
  call->resolve();
}

void BrevoraRtcPlugin::setSpeakerMuted(const shell::PluginCallPtr& call) {
  const bool muted = call->getBool("muted").value_or(false);
  changePlayback(call, [&] { speakerMuted = muted; });
}

// Does not use changePlayback because the engine is handed the speakerphone switch, not a volume.
// A missing "on" counts as true.
void BrevoraRtcPlugin::setSpeakerphoneOn(const shell::PluginCallPtr& call) {
  const bool on = call->getBool("on").value_or(true);
  std::shared_ptr<platform::VoiceEngine> current;
  bool enable = true;
  {
    std::lock_guard lock(mutex_);
    speakerOn = on;
    ++speakerPreferencesGeneration;
    current = engine;
    enable = speakerOn;
  }
  if (current) current->setEnableSpeakerphone(enable);
  call->resolve();
}

// Clamps while still 64 bits wide, so the later cast to int cannot wrap: 250 becomes 100 and -5
// becomes 0. While the speaker is muted the new volume is stored, but the engine is still given 0.
void BrevoraRtcPlugin::setVolume(const shell::PluginCallPtr& call) {
  const std::int64_t requested = call->getInt("volume").value_or(100);
  const std::int64_t clamped = std::max<std::int64_t>(0, std::min<std::int64_t>(100, requested));
  changePlayback(call, [&] { volume = clamped; });
}

// A set `failure` means the step failed, so activation is tried only once the category was
// accepted. The first failure is logged and not returned; the caller carries on without knowing.
void BrevoraRtcPlugin::configureAudioSession() {
  auto& session = services_.audioSession;
  platform::Failure failure =
      session.setCategory(platform::AudioCategory::PlayAndRecord, platform::AudioMode::VoiceChat,
                          platform::CategoryOption::AllowBluetooth);
  if (!failure) failure = session.setActive(true, 0);
  if (failure) {
    services_.deviceLog.line("Brevora audio session configuration failed: " +
                             failure->localizedDescription);
  }
}

}  // namespace brevora
