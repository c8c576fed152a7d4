#pragma once
// A notification server for tests: owns org.freedesktop.Notifications on a private bus, records
// every Notify and CloseNotification with what it was given, and plays the person and the
// server's own decisions: it invokes actions (ActionInvoked, after ActivationToken when given
// one), closes notifications with a reason (NotificationClosed), refuses a Notify when told to,
// and can go away and come back (as a restarted server does: its ids start again from 1).
//
// Calls are answered on GDBus's own thread as they arrive, so no main loop is needed; every
// method here may be called from any thread.
#include <gio/gio.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/glib/GLibPtr.h"
#include "tests/support/glib/PrivateBus.h"

namespace brevora::test {

// One Notify call as the server got it.
struct NotifyCall {
  std::uint32_t id = 0;          // what the server answered (0 when it refused the call)
  std::uint32_t replacesId = 0;  // what the client asked to replace
  std::string sender;            // the client's unique name
  std::string appName;
  std::string appIcon;
  std::string summary;
  std::string body;
  std::vector<std::pair<std::string, std::string>> actions;  // (key, label), in the order sent
  std::map<std::string, std::shared_ptr<GVariant>> hints;
  std::int32_t expireTimeout = -1;
  int run = 0;  // which start() of the server got it: 1 for the first
  std::chrono::steady_clock::time_point receivedAt;  // as GDBus handed it to the server

  // The hint in GVariant text with its type ("byte 0x02", "true", "'call.incoming'"); empty
  // when absent.
  std::string hint(const std::string& key) const;
  // The action keys, sorted: clients may send them in any order.
  std::vector<std::string> actionKeys() const;
  // The label sent with the action `key`; none when it was not sent.
  std::optional<std::string> label(const std::string& key) const;
};

enum class CloseReason : std::uint32_t { Expired = 1, Dismissed = 2, Closed = 3, Undefined = 4 };

class NotificationServer {
 public:
  static constexpr const char* kName = "org.freedesktop.Notifications";

  // Starts at once unless told not to.
  explicit NotificationServer(const PrivateBus& bus, bool start = true);
  ~NotificationServer();  // goes away
  NotificationServer(const NotificationServer&) = delete;
  NotificationServer& operator=(const NotificationServer&) = delete;

  // Takes the name; returns once it owns it. Notifications are numbered from 1 again.
  void start();
  // Goes away (its connection closes) and returns once the name is free. What it showed is gone.
  void stop();
  bool running() const;

  // What GetCapabilities answers; by default "actions", "body", "body-markup", "persistence".
  void setCapabilities(std::vector<std::string> capabilities);
  // Do not disturb: the "Inhibited" property, with PropertiesChanged at each change while
  // running. None (the default): the server offers no such property, as older servers do.
  void setInhibited(std::optional<bool> inhibited);
  // The next Notify is answered with this error message (and recorded with id 0).
  void failNextNotify(std::string message);
  // Runs on GDBus's thread for each Notify, as it is recorded and before it is answered (a
  // benchmark's clock); `call.id` is already the id it will be answered with.
  void onNotify(std::function<void(const NotifyCall& call)> hook);

  // Every Notify so far, of every run, in order.
  std::vector<NotifyCall> notifyCalls() const;
  std::size_t notifyCount() const;
  // Waits until at least `count` Notify calls have come (condition-variable wake-up, no polling)
  // or the tests' deadline passes; answers whether they came.
  bool waitForNotifyCount(std::size_t count) const;
  // The ids CloseNotification was asked to close in this run and in earlier ones, in order.
  std::vector<std::uint32_t> closeCalls() const;
  // What the server shows now: id -> the last Notify for it.
  std::map<std::uint32_t, NotifyCall> shown() const;
  // The shown notification with this summary, if one is.
  std::optional<NotifyCall> shownWithSummary(const std::string& summary) const;

  // The person clicks the action `key` (a button, or "default" for the notification itself) of
  // the shown notification `id`. With a token, ActivationToken goes first, as servers send it.
  void invokeAction(std::uint32_t id, const std::string& key,
                    const std::string& activationToken = {});
  // The server closes the shown notification `id` for `reason`.
  void close(std::uint32_t id, CloseReason reason);

 private:
  static GDBusMessage* onMessage(GDBusConnection* connection, GDBusMessage* message,
                                 gboolean incoming, gpointer self);
  void answer(GDBusConnection* connection, GDBusMessage* message);
  void emit(const char* member, GVariant* parameters, const char* interface = kName);

  const PrivateBus& bus_;
  mutable std::mutex mutex_;
  mutable std::condition_variable notified_;
  base::glib::GObjectPtr<GDBusConnection> connection_;
  guint filter_ = 0;
  int run_ = 0;
  std::uint32_t nextId_ = 0;
  std::vector<std::string> capabilities_{"actions", "body", "body-markup", "persistence"};
  std::optional<std::string> failNext_;
  std::optional<bool> inhibited_;
  std::function<void(const NotifyCall&)> hook_;
  std::vector<NotifyCall> calls_;
  std::vector<std::uint32_t> closes_;
  std::map<std::uint32_t, NotifyCall> shown_;
};

}  // namespace brevora::test
