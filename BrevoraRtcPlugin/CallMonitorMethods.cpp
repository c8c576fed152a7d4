#include "BrevoraRtcPlugin/BrevoraRtcPlugin.h"

namespace brevora {

void BrevoraRtcPlugin::startCallMonitor(const shell::PluginCallPtr& call) {
  call->reject("not available yet", "unavailable");
}

void BrevoraRtcPlugin::stopCallMonitor(const shell::PluginCallPtr& call) {
  call->reject("not available yet", "unavailable");
}

void BrevoraRtcPlugin::getCallMonitorState(const shell::PluginCallPtr& call) {
  call->reject("not available yet", "unavailable");
}

void BrevoraRtcPlugin::consumeCallAction(const shell::PluginCallPtr& call) {
  call->reject("not available yet", "unavailable");
}

void BrevoraRtcPlugin::reportCallEnded(const shell::PluginCallPtr& call) {
  call->reject("not available yet", "unavailable");
}

void BrevoraRtcPlugin::load() {}

}  // namespace brevora
