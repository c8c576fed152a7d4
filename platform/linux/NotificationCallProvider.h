#pragma once
// The call screen on the desktop's notifications (libnotify over org.freedesktop.Notifications).
// Each incoming call is a resident, critical "call.incoming" notification with the caller's name
// and handle and the actions Answer and Decline; a click on it raises the window. While it is
// unanswered the ringer rings, unless the notification server says it is inhibited (do not
// disturb). Answer becomes the answer request and, once fulfilled, the notification turns into an
// ongoing-call one with a Hang up action and the call's audio is activated; Decline and Hang up
// become the end request, and the audio is deactivated once no answered call is left. A call
// that ends while it rings, unanswered or by its caller, leaves a "call.unanswered" notice
// "Missed call from ..." in its place. A notification server that goes away and comes back is
// given the calls still shown again. What a call's texts hold is shown as one safe line each,
// escaped where the server reads markup.
//
// Each call is a NotificationCall (its state machine); this is the plumbing around them.
// libnotify keeps process-wide state bound to the thread it first runs on, so every provider of
// the process shares one worker thread for it ("notifications"); delegate callbacks and the
// raise hook go to the main loop, report completions run on the worker.
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/CallProvider.h"
#include "platform/MainLoop.h"
#include "platform/linux/CallRinger.h"
#include "platform/linux/NotificationCall.h"
#include "platform/linux/SoundServer.h"

namespace platform::linux_notify {

// Brings the application's window forward; run on the main loop with the activation token the
// notification server handed over with the click (empty when it gave none).
using RaiseWindow = std::function<void(const std::string& activationToken)>;

struct NotificationSettings {
  // The desktop entry the notifications name, so the server shows our icon and name.
  std::string desktopEntry = "org.brevora.Brevora";
  RaiseWindow raiseWindow;  // empty: a click shows nothing more than the notification itself
  // The call's audio takes the phone role here once answered; null leaves the roles alone.
  std::shared_ptr<linux_audio::SoundServer> soundServer;
  // Rings while a call is unanswered; null: nothing rings.
  std::shared_ptr<linux_ring::Ringer> ringer;
  // How long a call may ring with nobody ending it, and how long the delegate may take over a
  // request, before the call screen gives up on either.
  CallLimits limits;
};

class NotificationCallProviderFactory final : public CallProviderFactory {
 public:
  // `mainLoop` runs the raise hook.
  NotificationCallProviderFactory(MainLoop& mainLoop, NotificationSettings settings);
  // Withdraws every call still shown. Providers that outlive the factory refuse every report.
  ~NotificationCallProviderFactory() override;
  NotificationCallProviderFactory(const NotificationCallProviderFactory&) = delete;
  NotificationCallProviderFactory& operator=(const NotificationCallProviderFactory&) = delete;

  // None when there is a session bus to reach a notification server on; otherwise why not.
  static std::optional<std::string> unavailable();

  std::shared_ptr<CallProvider> initWithConfiguration(
      const ProviderConfiguration& configuration) override;

  // Returns once everything handed to the providers before this call, and everything the
  // notification server sent before answering a question asked now, has been taken in: report
  // completions run, requests posted to their delegates' loops. Not from the worker itself.
  void waitIdle();

  class Core;

 private:
  std::shared_ptr<Core> core_;
};

}  // namespace platform::linux_notify
