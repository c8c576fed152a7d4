#include "tests/support/glib/FeedbackBus.h"

#include <signal.h>
#include <sys/stat.h>

#include <filesystem>
#include <stdexcept>

#include "tests/contract/ContractSupport.h"

namespace brevora::test {

namespace {

using base::glib::GObjectPtr;

// Both the bus name and the interface name, so the same constant addresses calls and filters
// recorded messages.
constexpr const char* kFeedbackName = "org.sigxcpu.Feedback";
constexpr const char* kFenceInterface = "org.brevora.Test";

// GDBus returns null for a header field that a message lacks, and a std::string must not be built
// from null.
std::string text(const char* value) {
  return value != nullptr ? value : "";
}

// Takes over `error`: its text is copied into the message before it is freed. A null error leaves
// just `what`.
[[noreturn]] void fail(const std::string& what, GError* error) {
  std::string message = what + (error != nullptr ? std::string(": ") + error->message : "");
  g_clear_error(&error);
  throw std::runtime_error(message);
}

// The first path that exists wins, so the order of the list decides when both do.
std::string feedbackdPath() {
  for (const char* candidate : {"/usr/libexec/feedbackd", "/usr/lib/feedbackd/feedbackd"}) {
    if (std::filesystem::exists(candidate)) return candidate;
  }
  throw std::runtime_error("feedbackd is not installed (scripts/packages.txt lists it)");
}

// Waits for the exit, so the process is gone on return. An empty pointer is fine, which lets the
// destructor run this after an earlier stop.
void stop(GObjectPtr<GSubprocess>& process) {
  if (!process) return;
  g_subprocess_send_signal(process.get(), SIGTERM);
  g_subprocess_wait(process.get(), nullptr, nullptr);
  process.reset();
}

}  // namespace

FeedbackBus::FeedbackBus() {
  // Two connections are needed because a D-Bus monitor may no longer send: calls and fences go
  // through control_, and monitor_ only listens.
  control_ = bus_.connect();
  monitor_ = bus_.connect();
  // Installed before BecomeMonitor, so the first copied message already meets the filter.
  g_dbus_connection_add_filter(monitor_.get(), &FeedbackBus::onMessage, this, nullptr);
  GError* error = nullptr;
  // The empty list of match rules asks for all messages instead of a selection.
  GVariant* reply =
      g_dbus_connection_call_sync(monitor_.get(), "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                  "org.freedesktop.DBus.Monitoring", "BecomeMonitor",
                                  g_variant_new("(@asu)", g_variant_new_strv(nullptr, 0), 0U),
                                  nullptr, G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &error);
  if (reply == nullptr) fail("cannot monitor the bus", error);
  g_variant_unref(reply);
  // Nothing else is on the bus yet, so nothing routed before this point is missed.
  std::lock_guard lock(mutex_);
  // Until this is set, onMessage lets messages through. The reply to BecomeMonitor needs that: had
  // the filter swallowed it, the synchronous call above would never have seen its answer.
  monitoring_ = true;
}

// The filters hold a plain pointer to this object, and members are destroyed in reverse order, so
// mutex_ and messages_ would go before the connections. Closing these here ends the traffic while
// the members the filters use still exist.
FeedbackBus::~FeedbackBus() {
  stop(feedbackd_);
  if (standIn_) g_dbus_connection_close_sync(standIn_.get(), nullptr, nullptr);
  standIn_.reset();
  if (monitor_) g_dbus_connection_close_sync(monitor_.get(), nullptr, nullptr);
  if (control_) g_dbus_connection_close_sync(control_.get(), nullptr, nullptr);
  monitor_.reset();
  control_.reset();
}

std::string FeedbackBus::startFeedbackd() {
  if (feedbackd_) throw std::logic_error("feedbackd already runs");
  const auto home = dir_.path() / "home";
  const auto runtime = dir_.path() / "runtime";
  std::filesystem::create_directories(home);
  std::filesystem::create_directories(runtime);
  // The XDG rules want the runtime folder open to its owner alone, whatever the umask made of it.
  chmod(runtime.c_str(), 0700);
  GObjectPtr<GSubprocessLauncher> launcher(
      g_subprocess_launcher_new(G_SUBPROCESS_FLAGS_STDOUT_SILENCE));
  // Its settings stay in memory and its files in our folder: nothing of the user's is touched.
  const std::pair<const char*, std::string> env[] = {
      {"DBUS_SESSION_BUS_ADDRESS", bus_.address()},
      {"HOME", home.string()},
      {"XDG_CONFIG_HOME", (home / "config").string()},
      {"XDG_DATA_HOME", (home / "data").string()},
      {"XDG_CACHE_HOME", (home / "cache").string()},
      {"XDG_STATE_HOME", (home / "state").string()},
      {"XDG_RUNTIME_DIR", runtime.string()},
      {"GSETTINGS_BACKEND", "memory"},
  };
  for (const auto& [name, value] : env) {
    g_subprocess_launcher_setenv(launcher.get(), name, value.c_str(), TRUE);
  }
  // The launcher starts from this process's environment, so variables set in the developer's shell
  // would reach the daemon unless removed.
  g_subprocess_launcher_unsetenv(launcher.get(), "FEEDBACK_THEME");
  g_subprocess_launcher_unsetenv(launcher.get(), "G_MESSAGES_DEBUG");
  const std::string path = feedbackdPath();
  GError* error = nullptr;
  feedbackd_.reset(g_subprocess_launcher_spawn(launcher.get(), &error, path.c_str(), nullptr));
  if (!feedbackd_) fail("cannot start feedbackd", error);
  // A successful spawn only means that the process exists. Clients can reach it once it holds its
  // name, so that is what is awaited.
  if (!brevora::contract::eventually([&] { return nameOwned(); })) {
    throw std::runtime_error("feedbackd did not take its name");
  }
  // The unique name is what the bus writes as sender, so a test can compare it with a trigger's
  // answeredBy.
  std::string unique = bus_.ownerOf(kFeedbackName);
  if (unique.empty()) throw std::runtime_error("feedbackd has no owner");
  return unique;
}

// The bus learns of the exit through the closed connection, possibly a little later than the wait
// in stop() returns, hence the second wait for the name.
void FeedbackBus::stopFeedbackd() {
  stop(feedbackd_);
  if (!brevora::contract::eventually([&] { return !nameOwned(); })) {
    throw std::runtime_error("feedbackd's name stayed");
  }
}

std::string FeedbackBus::startStandIn(bool hangs) {
  if (standIn_ || feedbackd_) throw std::logic_error("feedbackd's name is taken already");
  // Set before the filter and the name, so the first call that arrives already sees the chosen
  // behaviour.
  standInHangs_ = hangs;
  // The filter goes on before the name is requested: no call sent to the name can arrive while
  // nobody answers it.
  standIn_ = bus_.connect();
  // Answered on GDBus's own thread as they arrive: no main loop needed.
  g_dbus_connection_add_filter(standIn_.get(), &FeedbackBus::onStandInCall, this, nullptr);
  GError* error = nullptr;
  GVariant* reply = g_dbus_connection_call_sync(
      standIn_.get(), "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
      "RequestName", g_variant_new("(su)", kFeedbackName, 4U /* do not queue */),
      G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &error);
  if (reply == nullptr) fail("the stand-in cannot take feedbackd's name", error);
  guint32 result = 0;
  g_variant_get(reply, "(u)", &result);
  g_variant_unref(reply);
  // Since the request does not queue, a name held by someone else gives another result at once
  // instead of a later handover.
  if (result != 1U /* primary owner */) throw std::runtime_error("feedbackd's name is taken");
  return g_dbus_connection_get_unique_name(standIn_.get());
}

void FeedbackBus::stopStandIn() {
  if (standIn_) g_dbus_connection_close_sync(standIn_.get(), nullptr, nullptr);
  standIn_.reset();
  if (!brevora::contract::eventually([&] { return !nameOwned(); })) {
    throw std::runtime_error("the stand-in's name stayed");
  }
}

GDBusMessage* FeedbackBus::onStandInCall(GDBusConnection* connection, GDBusMessage* message,
                                         gboolean incoming, gpointer data) {
  auto* self = static_cast<FeedbackBus*>(data);
  if (!incoming || g_dbus_message_get_message_type(message) != G_DBUS_MESSAGE_TYPE_METHOD_CALL ||
      g_strcmp0(g_dbus_message_get_path(message), "/org/sigxcpu/Feedback") != 0) {
    return message;
  }
  const std::string interface = text(g_dbus_message_get_interface(message));
  const std::string member = text(g_dbus_message_get_member(message));
  if (interface == kFeedbackName && self->standInHangs_) {
    g_object_unref(message);
    return nullptr;
  }
  GDBusMessage* reply = nullptr;
  std::optional<std::uint32_t> ended;
  if (interface == kFeedbackName && member == "TriggerFeedback") {
    reply = g_dbus_message_new_method_reply(message);
    g_dbus_message_set_body(reply, g_variant_new("(u)", ++self->standInIds_));
  } else if (interface == kFeedbackName && member == "EndFeedback") {
    std::uint32_t id = 0;
    g_variant_get(g_dbus_message_get_body(message), "(u)", &id);
    reply = g_dbus_message_new_method_reply(message);
    ended = id;
  } else if (interface == "org.freedesktop.DBus.Properties" &&
             (member == "GetAll" || member == "Get" || member == "Set")) {
    // Profile is the one property offered, so the names in the body are not compared. The value is
    // copied under the lock and the reply built after it.
    std::string profile;
    {
      std::lock_guard lock(self->standInMutex_);
      if (member == "Set") {
        const char* value = nullptr;
        GVariant* variant = nullptr;
        // The null pointers skip the interface and property names. The variant comes with its own
        // reference, and its string must be copied before that is released below.
        g_variant_get(g_dbus_message_get_body(message), "(&s&sv)", nullptr, nullptr, &variant);
        // A value of another type leaves the profile as it was, yet the call still gets a normal
        // empty reply.
        if (g_variant_is_of_type(variant, G_VARIANT_TYPE_STRING)) {
          value = g_variant_get_string(variant, nullptr);
          self->standInProfile_ = value;
        }
        g_variant_unref(variant);
      }
      profile = self->standInProfile_;
    }
    reply = g_dbus_message_new_method_reply(message);
    if (member == "GetAll") {
      GVariantBuilder properties;
      g_variant_builder_init(&properties, G_VARIANT_TYPE("a{sv}"));
      g_variant_builder_add(&properties, "{sv}", "Profile", g_variant_new_string(profile.c_str()));
      g_dbus_message_set_body(reply, g_variant_new("(a{sv})", &properties));
    } else if (member == "Get") {
      g_dbus_message_set_body(reply, g_variant_new("(v)", g_variant_new_string(profile.c_str())));
    }
  } else {
    reply = g_dbus_message_new_method_error(message, "org.freedesktop.DBus.Error.UnknownMethod",
                                            "not part of the stand-in");
  }
  // The reply goes out before the signal, as feedbackd sends them.
  g_dbus_connection_send_message(connection, reply, G_DBUS_SEND_MESSAGE_FLAGS_NONE, nullptr,
                                 nullptr);
  g_object_unref(reply);
  if (ended) {
    g_dbus_connection_emit_signal(connection, nullptr, "/org/sigxcpu/Feedback", kFeedbackName,
                                  "FeedbackEnded", g_variant_new("(uu)", *ended, 2U /* explicit */),
                                  nullptr);
  }
  g_object_unref(message);
  return nullptr;
}

void FeedbackBus::endStandInEvent(std::uint32_t id) {
  GError* error = nullptr;
  if (!g_dbus_connection_emit_signal(standIn_.get(), nullptr, "/org/sigxcpu/Feedback",
                                     kFeedbackName, "FeedbackEnded", g_variant_new("(uu)", id, 0U),
                                     &error)) {
    fail("cannot end the stand-in's event", error);
  }
}

// Waits for the reply, so the owner of the name has handled the change on return. With no owner
// the call fails and this throws.
void FeedbackBus::setProfile(const std::string& profile) {
  GError* error = nullptr;
  GVariant* reply = g_dbus_connection_call_sync(
      control_.get(), kFeedbackName, "/org/sigxcpu/Feedback", "org.freedesktop.DBus.Properties",
      "Set",
      g_variant_new("(ssv)", kFeedbackName, "Profile", g_variant_new_string(profile.c_str())),
      nullptr, G_DBUS_CALL_FLAGS_NO_AUTO_START, -1, nullptr, &error);
  if (reply == nullptr) fail("cannot set the feedback profile", error);
  g_variant_unref(reply);
}

bool FeedbackBus::nameOwned() const {
  return bus_.nameHasOwner(kFeedbackName);
}

// Each fence carries a new number, so an older one in the record cannot satisfy a later wait: the
// third call looks for 3 and passes over 1 and 2. The counter has no lock, so call this from one
// thread at a time.
void FeedbackBus::fence() {
  // The bus routes a connection's messages in order and copies each to the monitor as it routes
  // it; a signal sent now is routed after everything routed before, so once it is recorded, they
  // are too.
  const std::uint32_t fence = ++fences_;
  GError* error = nullptr;
  if (!g_dbus_connection_emit_signal(control_.get(), nullptr, "/org/brevora/Test", kFenceInterface,
                                     "Fence", g_variant_new("(u)", fence), &error)) {
    fail("cannot send the fence", error);
  }
  // The lock is taken anew for each try, which lets onMessage append in between. The search runs
  // backwards because the fence should be near the end.
  const bool seen = brevora::contract::eventually([&] {
    std::lock_guard lock(mutex_);
    for (auto it = messages_.rbegin(); it != messages_.rend(); ++it) {
      if (it->interface != kFenceInterface || !it->body) continue;
      std::uint32_t seenFence = 0;
      g_variant_get(it->body.get(), "(u)", &seenFence);
      if (seenFence == fence) return true;
    }
    return false;
  });
  if (!seen) throw std::runtime_error("the fence never came round");
}

// A copy, so callers can read it while recording goes on. Messages are only ever appended, so an
// index stays valid in later copies.
std::vector<BusMessage> FeedbackBus::messages() const {
  std::lock_guard lock(mutex_);
  return messages_;
}

GDBusMessage* FeedbackBus::onMessage(GDBusConnection*, GDBusMessage* message, gboolean incoming,
                                     gpointer data) {
  auto* self = static_cast<FeedbackBus*>(data);
  // Returning null for an outgoing message would keep it from being sent, the BecomeMonitor call
  // included.
  if (!incoming) return message;
  std::lock_guard lock(self->mutex_);
  if (!self->monitoring_) return message;
  BusMessage recorded;
  recorded.type = g_dbus_message_get_message_type(message);
  recorded.sender = text(g_dbus_message_get_sender(message));
  recorded.destination = text(g_dbus_message_get_destination(message));
  recorded.interface = text(g_dbus_message_get_interface(message));
  recorded.member = text(g_dbus_message_get_member(message));
  recorded.serial = g_dbus_message_get_serial(message);
  recorded.replySerial = g_dbus_message_get_reply_serial(message);
  if (GVariant* body = g_dbus_message_get_body(message)) {
    // Takes a reference of its own, because the message is released below while the record lives
    // on.
    recorded.body.reset(g_variant_ref(body), g_variant_unref);
  }
  self->messages_.push_back(std::move(recorded));
  // A monitor must never answer what it sees, so nothing reaches GDBus's own dispatch.
  g_object_unref(message);
  return nullptr;
}

// Works on one copy of the record, pairing each call with the first later answer. A call without
// an answer is still listed, with `answered` false and no id.
std::vector<FeedbackTrigger> FeedbackBus::triggers() const {
  const auto all = messages();
  std::vector<FeedbackTrigger> found;
  for (std::size_t i = 0; i < all.size(); ++i) {
    const auto& call = all[i];
    if (call.type != G_DBUS_MESSAGE_TYPE_METHOD_CALL || call.interface != kFeedbackName ||
        call.member != "TriggerFeedback" || !call.body) {
      continue;
    }
    FeedbackTrigger trigger;
    trigger.at = i;
    const char* appId = nullptr;
    const char* event = nullptr;
    GVariantIter* hints = nullptr;
    gint32 timeout = 0;
    // The two strings point into the body, which `all` keeps alive, and are copied next. The
    // iterator belongs to this code and is freed after the loop.
    g_variant_get(call.body.get(), "(&s&sa{sv}i)", &appId, &event, &hints, &timeout);
    trigger.appId = appId;
    trigger.event = event;
    trigger.timeout = timeout;
    const char* key = nullptr;
    GVariant* value = nullptr;
    while (g_variant_iter_next(hints, "{&sv}", &key, &value)) {
      trigger.hints.push_back(g_variant_is_of_type(value, G_VARIANT_TYPE_STRING)
                                  ? std::string(key) + "=" + g_variant_get_string(value, nullptr)
                                  : std::string(key));
      g_variant_unref(value);
    }
    g_variant_iter_free(hints);
    for (std::size_t j = i + 1; j < all.size(); ++j) {
      const auto& answer = all[j];
      // Serials are counted per connection, so the serial alone is ambiguous: if two clients both
      // send serial 7, only the destination tells whose answer this is.
      if (answer.replySerial != call.serial || answer.destination != call.sender) continue;
      trigger.answered = true;
      // An error also counts as an answer but carries no id, so `id` and `answeredBy` stay empty.
      if (answer.type == G_DBUS_MESSAGE_TYPE_METHOD_RETURN && answer.body) {
        std::uint32_t id = 0;
        g_variant_get(answer.body.get(), "(u)", &id);
        trigger.id = id;
        trigger.answeredBy = answer.sender;
      }
      break;
    }
    found.push_back(std::move(trigger));
  }
  return found;
}

// Both bounds are left out: from 4 to 9 looks at messages 5 to 8. A `to` beyond the record stops
// at its end. An EndFeedback call counts when asked, even if nobody answered it.
bool FeedbackBus::endedBetween(std::uint32_t id, std::size_t from, std::size_t to) const {
  const auto all = messages();
  for (std::size_t i = from + 1; i < to && i < all.size(); ++i) {
    const auto& message = all[i];
    if (message.interface != kFeedbackName || !message.body) continue;
    const bool end =
        message.type == G_DBUS_MESSAGE_TYPE_METHOD_CALL && message.member == "EndFeedback";
    const bool ended =
        message.type == G_DBUS_MESSAGE_TYPE_SIGNAL && message.member == "FeedbackEnded";
    if (!end && !ended) continue;
    // The id comes first in both the call and the signal, so one read serves both. The child is a
    // new reference, released before either way out of the loop body.
    GVariant* first = g_variant_get_child_value(message.body.get(), 0);
    const bool same =
        g_variant_is_of_type(first, G_VARIANT_TYPE_UINT32) && g_variant_get_uint32(first) == id;
    g_variant_unref(first);
    if (same) return true;
  }
  return false;
}

}  // namespace brevora::test
