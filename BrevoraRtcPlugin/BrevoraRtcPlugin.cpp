/*
 * Builds the table through which the web layer reaches the plugin, and holds its construction,
 * event names and state queries. Each table entry pairs a name with a closure that calls one
 * member function, and that method answers through the call it is given. The names are the
 * contract with the web layer, so changing one breaks the pages that use it.
 */
#include "BrevoraRtcPlugin/BrevoraRtcPlugin.h"

namespace brevora {

namespace {
using Method = void (BrevoraRtcPlugin::*)(const shell::PluginCallPtr&);

// Runs while the plugin is still being constructed, so it may only store `plugin`, not call it.
// The closures keep that raw pointer, so no entry may be called once the plugin is destroyed.
std::vector<shell::PluginMethod> methodTable(BrevoraRtcPlugin* plugin) {
  const std::pair<const char*, Method> entries[] = {
      {"requestMicrophonePermission", &BrevoraRtcPlugin::requestMicrophonePermission},
      {"join", &BrevoraRtcPlugin::join},
      {"leave", &BrevoraRtcPlugin::leave},
      {"setMuted", &BrevoraRtcPlugin::setMuted},
      {"setSpeakerMuted", &BrevoraRtcPlugin::setSpeakerMuted},
      {"setSpeakerphoneOn", &BrevoraRtcPlugin::setSpeakerphoneOn},
      {"setVolume", &BrevoraRtcPlugin::setVolume},
      {"renewToken", &BrevoraRtcPlugin::renewToken},
      {"startIncomingRingtone", &BrevoraRtcPlugin::startIncomingRingtone},
      {"stopIncomingRingtone", &BrevoraRtcPlugin::stopIncomingRingtone},
      {"startCallMonitor", &BrevoraRtcPlugin::startCallMonitor},
      {"stopCallMonitor", &BrevoraRtcPlugin::stopCallMonitor},
      {"getCallMonitorState", &BrevoraRtcPlugin::getCallMonitorState},
      {"consumeCallAction", &BrevoraRtcPlugin::consumeCallAction},
      {"reportCallEnded", &BrevoraRtcPlugin::reportCallEnded},
      {"answerCall", &BrevoraRtcPlugin::answerCall},
  };
  std::vector<shell::PluginMethod> table;
  for (const auto& [name, method] : entries) {
    // Captured by copy under its own name: clang before 16 cannot capture a structured binding.
    table.push_back(
        {name, shell::ReturnType::Promise,
         [plugin, method = method](const shell::PluginCallPtr& call) { (plugin->*method)(call); }});
  }
  return table;
}
}  // namespace

// pluginMethods_ is declared before services_ and so is built first; methodTable must not rely on
// the services. Copying the struct copies only its references and pointer, so the services
// themselves must outlive the plugin.
BrevoraRtcPlugin::BrevoraRtcPlugin(BrevoraRtcServices services)
    : pluginMethods_(methodTable(this)), services_(services) {}

// Destroying the plugin stops nothing: the engine, player and timer are only released.
BrevoraRtcPlugin::~BrevoraRtcPlugin() = default;

std::vector<std::string> BrevoraRtcPlugin::eventNames() const {
  return {"rtcConnectionState",    "callAction",
          "pushKitToken",          "pushKitTokenInvalidated",
          "callKitAudioActivated", "callKitAudioDeactivated",
          "rtcUserJoined",         "rtcUserOffline",
          "incomingCalls",         "rtcAudioDeviceState",
          "rtcTokenWillExpire"};
}

// One lock covers all the fields, so the copy cannot mix values from before and after a change.
// The values are matched by position: their order must follow StateSnapshot, and the compiler
// would not notice two swapped booleans.
BrevoraRtcPlugin::StateSnapshot BrevoraRtcPlugin::stateSnapshot() const {
  std::lock_guard lock(mutex_);
  return {engine != nullptr,         joinCall != nullptr,      speakerOn, speakerMuted, volume,
          ringtonePlayer != nullptr, vibrationTimer != nullptr};
}

// Muting leaves the stored volume alone, so a volume of 40 gives 0 while muted and 40 again
// afterwards.
int BrevoraRtcPlugin::effectivePlaybackVolumeLocked() const {
  return speakerMuted ? 0 : static_cast<int>(volume);
}

}  // namespace brevora
