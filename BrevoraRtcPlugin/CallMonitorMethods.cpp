/*
 * Connects the web layer's call requests to one call monitor and sends the monitor's events back
 * to the plugin's listeners. Requests go straight through and are always resolved, never rejected:
 * a missing callId is passed on as an empty string. Events flow only after load() has installed
 * the handler.
 */
#include <string_view>

#include "BrevoraRtcPlugin/BrevoraRtcPlugin.h"
#include "BrevoraRtcPlugin/CallMonitor.h"

namespace brevora {

namespace {

// Exact and case-sensitive; anything unknown is a remote end.
platform::CallEndedReason endReason(std::string_view text) {
  if (text == "unanswered") return platform::CallEndedReason::Unanswered;
  if (text == "declined") return platform::CallEndedReason::DeclinedElsewhere;
  if (text == "failed") return platform::CallEndedReason::Failed;
  return platform::CallEndedReason::RemoteEnded;
}

}  // namespace

CallMonitor& BrevoraRtcPlugin::monitor() const {
  // An instance supplied through services_ wins over the process-wide one, so every method here
  // must reach the monitor through this function.
  return services_.callMonitor ? *services_.callMonitor : CallMonitor::shared();
}

void BrevoraRtcPlugin::load() {
  auto& callMonitor = monitor();
  // Weak: the process-wide monitor must never keep the plugin alive.
  std::weak_ptr<shell::Plugin> weak = weak_from_this();
  callMonitor.setEventHandler([weak](const std::string& name, const CallMonitor::Payload& payload) {
    if (auto plugin = weak.lock()) plugin->notifyListeners(name, payload);
  });
  // Comes after setEventHandler so that an event raised during the start already finds its
  // handler.
  callMonitor.startIfPreviouslyEnabled();
}

void BrevoraRtcPlugin::startCallMonitor(const shell::PluginCallPtr& call) {
  monitor().start();
  call->resolve(monitor().currentState());
}

void BrevoraRtcPlugin::stopCallMonitor(const shell::PluginCallPtr& call) {
  monitor().stop();
  call->resolve();
}

void BrevoraRtcPlugin::getCallMonitorState(const shell::PluginCallPtr& call) {
  call->resolve(monitor().currentState());
}

void BrevoraRtcPlugin::consumeCallAction(const shell::PluginCallPtr& call) {
  call->resolve(monitor().consumeAction());
}

void BrevoraRtcPlugin::reportCallEnded(const shell::PluginCallPtr& call) {
  std::string callId = call->getString("callId").value_or("");
  // The default matches none of the names endReason compares, so a missing reason ends up as
  // RemoteEnded, just like an unknown one.
  std::string reason = call->getString("reason").value_or("remoteEnded");
  monitor().reportCallEnded(callId, endReason(reason));
  call->resolve();
}

void BrevoraRtcPlugin::answerCall(const shell::PluginCallPtr& call) {
  std::string callId = call->getString("callId").value_or("");
  call->resolve({{"ringing", monitor().answerCall(callId)}});
}

}  // namespace brevora
