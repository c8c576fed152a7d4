#include "BrevoraRtcPlugin/BrevoraRtcPlugin.h"

namespace brevora {

void BrevoraRtcPlugin::join(const shell::PluginCallPtr& call) {
  call->reject("not available yet", "unavailable");
}

void BrevoraRtcPlugin::leave(const shell::PluginCallPtr& call) {
  call->reject("not available yet", "unavailable");
}

void BrevoraRtcPlugin::renewToken(const shell::PluginCallPtr& call) {
  call->reject("not available yet", "unavailable");
}

void BrevoraRtcPlugin::leaveEngine() {}

}  // namespace brevora
