#include "BrevoraRtcPlugin/BrevoraRtcPlugin.h"

namespace brevora {

void BrevoraRtcPlugin::startIncomingRingtone(const shell::PluginCallPtr& call) {
  call->reject("not available yet", "unavailable");
}

void BrevoraRtcPlugin::stopIncomingRingtone(const shell::PluginCallPtr& call) {
  call->reject("not available yet", "unavailable");
}

void BrevoraRtcPlugin::stopIncomingRingtoneInternal() {}

std::vector<std::uint8_t> BrevoraRtcPlugin::makeRingtoneData() { return {}; }

}  // namespace brevora
