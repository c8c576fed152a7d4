#pragma once
// A private session bus for the vibration tests (a PrivateBus: no service folders, so nothing is
// started on demand; DBUS_SESSION_BUS_ADDRESS names it while the object lives), feedbackd on it
// when asked, with a private home, and a monitor that records every message the bus routes.
#include <gio/gio.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/glib/GLibPtr.h"
#include "tests/support/TempDir.h"
#include "tests/support/glib/PrivateBus.h"

namespace brevora::test {

struct BusMessage {
  GDBusMessageType type = G_DBUS_MESSAGE_TYPE_INVALID;
  std::string sender;
  std::string destination;
  std::string interface;
  std::string member;
  std::uint32_t serial = 0;
  std::uint32_t replySerial = 0;
  std::shared_ptr<GVariant> body;  // null when the message has none
};

// One TriggerFeedback call as the bus routed it, with its answer when one was routed.
struct FeedbackTrigger {
  std::size_t at = 0;  // its place among the recorded messages
  std::string appId;
  std::string event;
  std::vector<std::string> hints;  // "key=value" for string hints, "key" for others
  int timeout = 0;
  bool answered = false;            // an answer or an error was routed back
  std::optional<std::uint32_t> id;  // the event id feedbackd answered
  std::string answeredBy;           // the unique name that answered it, empty for an error
};

class FeedbackBus {
 public:
  FeedbackBus();
  ~FeedbackBus();
  FeedbackBus(const FeedbackBus&) = delete;
  FeedbackBus& operator=(const FeedbackBus&) = delete;

  const std::string& address() const { return bus_.address(); }
  // The bus itself, for servers of other names on it (a notification server).
  const PrivateBus& bus() const { return bus_; }

  // Starts feedbackd and returns once it owns its name; answers its unique name.
  std::string startFeedbackd();
  // Stops feedbackd and returns once its name is gone.
  void stopFeedbackd();

  // Instead of feedbackd, a stand-in for it on a device with a vibrator: it answers
  // TriggerFeedback with a new id and lets the event run until EndFeedback ends it (then tells
  // FeedbackEnded), which feedbackd without a vibrator never shows: its events end at once.
  // Answers its unique name once it owns feedbackd's. With `hangs` it never answers
  // TriggerFeedback or EndFeedback, like a daemon that is stuck.
  std::string startStandIn(bool hangs = false);
  void stopStandIn();

  // The stand-in ends its event `id` by itself, as feedbackd does when the event's feedbacks are
  // over: FeedbackEnded.
  void endStandInEvent(std::uint32_t id);

  // The feedback profile ("full", "quiet", "silent") of whichever of the two runs, set as a
  // settings panel sets it: through feedbackd's Profile property.
  void setProfile(const std::string& profile);

  // Returns once every message the bus routed before this call has been recorded.
  void fence();
  std::vector<BusMessage> messages() const;
  // The TriggerFeedback calls recorded so far, in order.
  std::vector<FeedbackTrigger> triggers() const;
  // Whether the event `id` was ended (EndFeedback asked, or FeedbackEnded told) between the
  // recorded messages `from` and `to`.
  bool endedBetween(std::uint32_t id, std::size_t from, std::size_t to) const;

 private:
  static GDBusMessage* onMessage(GDBusConnection*, GDBusMessage* message, gboolean incoming,
                                 gpointer self);
  static GDBusMessage* onStandInCall(GDBusConnection* connection, GDBusMessage* message,
                                     gboolean incoming, gpointer self);
  bool nameOwned() const;

  TempDir dir_{"brevora-feedback"};
  PrivateBus bus_;  // stopped after everything below has let go of it
  base::glib::GObjectPtr<GDBusConnection> control_;
  base::glib::GObjectPtr<GDBusConnection> monitor_;
  base::glib::GObjectPtr<GSubprocess> feedbackd_;
  base::glib::GObjectPtr<GDBusConnection> standIn_;
  std::atomic<std::uint32_t> standInIds_{0};
  std::atomic<bool> standInHangs_{false};
  std::mutex standInMutex_;
  std::string standInProfile_ = "full";
  std::uint32_t fences_ = 0;

  mutable std::mutex mutex_;
  bool monitoring_ = false;
  std::vector<BusMessage> messages_;
};

}  // namespace brevora::test
