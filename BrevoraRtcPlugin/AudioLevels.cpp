#include "BrevoraRtcPlugin/BrevoraRtcPlugin.h"

namespace brevora {

void BrevoraRtcPlugin::requestMicrophonePermission(const shell::PluginCallPtr& call) {
  call->reject("not available yet", "unavailable");
}

void BrevoraRtcPlugin::setMuted(const shell::PluginCallPtr& call) {
  call->reject("not available yet", "unavailable");
}

void BrevoraRtcPlugin::setSpeakerMuted(const shell::PluginCallPtr& call) {
  call->reject("not available yet", "unavailable");
}

void BrevoraRtcPlugin::setSpeakerphoneOn(const shell::PluginCallPtr& call) {
  call->reject("not available yet", "unavailable");
}

void BrevoraRtcPlugin::setVolume(const shell::PluginCallPtr& call) {
  call->reject("not available yet", "unavailable");
}

void BrevoraRtcPlugin::configureAudioSession() {}

}  // namespace brevora
