/*
 * Plays the desktop's notification server on a test bus: it answers clients from a GDBus message
 * filter and records what they asked for. Requests arrive on GDBus's thread while the test reads
 * and steers from its own, so the shared state sits behind one mutex that is let go before hooks
 * run or signals are sent. Calls go from the filter to one answering method, which updates the
 * state, wakes waiters and replies. A test can then act as the user by invoking actions or closing
 * notifications, which needs a started server. Stopping and starting again imitates a server
 * restart, with fresh ids but the old call history.
 */
#include "tests/support/glib/NotificationServer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <stdexcept>

#include "tests/contract/ContractSupport.h"

namespace brevora::test {

namespace {

using base::glib::GObjectPtr;

constexpr const char* kPath = "/org/freedesktop/Notifications";
constexpr const char* kInterface = "org.freedesktop.Notifications";

// Frees `error` once its text is copied, so the caller must not use it afterwards.
[[noreturn]] void fail(const std::string& what, GError* error) {
  std::string message = what + (error != nullptr ? std::string(": ") + error->message : "");
  g_clear_error(&error);
  throw std::runtime_error(message);
}

std::string text(const char* value) {
  return value != nullptr ? value : "";
}

// The body must have Notify's signature, which answer() checks first: g_variant_get treats a
// mismatch as a programming error.
NotifyCall parseNotify(GVariant* body) {
  NotifyCall call;
  const char* appName = nullptr;
  const char* appIcon = nullptr;
  const char* summary = nullptr;
  const char* bodyText = nullptr;
  const char** actions = nullptr;
  GVariant* hints = nullptr;
  // The strings and the action entries point into the body, so only the action array itself is
  // freed. The hints come as a new reference, released at the end.
  g_variant_get(body, "(&su&s&s&s^a&s@a{sv}i)", &appName, &call.replacesId, &appIcon, &summary,
                &bodyText, &actions, &hints, &call.expireTimeout);
  call.appName = text(appName);
  call.appIcon = text(appIcon);
  call.summary = text(summary);
  call.body = text(bodyText);
  // Actions arrive as one flat list of key, label, key, label. An odd list such as "a", "A", "b"
  // gives ("a", "A") and ("b", ""), and the break then keeps the step of two from jumping past the
  // terminating null.
  for (const char** action = actions; action != nullptr && action[0] != nullptr; action += 2) {
    call.actions.emplace_back(action[0], text(action[1]));
    if (action[1] == nullptr) break;
  }
  g_free(actions);
  GVariantIter iter;
  g_variant_iter_init(&iter, hints);
  const char* key = nullptr;
  GVariant* value = nullptr;
  while (g_variant_iter_next(&iter, "{&sv}", &key, &value)) {
    // The shared pointer takes over the reference the iterator handed out, so there is no unref
    // here and the value outlives the message. Of two hints with the same key, the later one
    // stays.
    call.hints[key] = std::shared_ptr<GVariant>(value, g_variant_unref);
  }
  g_variant_unref(hints);
  return call;
}

}  // namespace

// Gives the value in GVariant's text form with its type, so a byte of 2 reads "byte 0x02" and
// strings keep their quotes. An absent hint gives an empty string, while an empty string hint
// gives two quotes.
std::string NotifyCall::hint(const std::string& key) const {
  auto found = hints.find(key);
  if (found == hints.end()) return {};
  g_autofree char* printed = g_variant_print(found->second.get(), TRUE);
  return printed;
}

// Sorted, so a test can compare the keys without depending on the order the client sent them in.
std::vector<std::string> NotifyCall::actionKeys() const {
  std::vector<std::string> keys;
  for (const auto& [key, label] : actions) keys.push_back(key);
  std::sort(keys.begin(), keys.end());
  return keys;
}

// No value means there is no such action, which differs from an action with an empty label. With a
// repeated key the first one counts.
std::optional<std::string> NotifyCall::label(const std::string& key) const {
  for (const auto& [k, label] : actions) {
    if (k == key) return label;
  }
  return std::nullopt;
}

NotificationServer::NotificationServer(const PrivateBus& bus, bool start) : bus_(bus) {
  if (start) this->start();
}

NotificationServer::~NotificationServer() {
  stop();
}

// Every start is a new run: ids begin at 1 again and nothing is shown, but recorded calls stay and
// carry the run they came in. connection_ is filled in last, so running() turns true only once the
// name is held.
void NotificationServer::start() {
  GObjectPtr<GDBusConnection> connection = bus_.connect();
  {
    std::lock_guard lock(mutex_);
    if (connection_) throw std::logic_error("the notification server runs already");
    ++run_;
    nextId_ = 0;
    shown_.clear();
  }
  // Answered on GDBus's thread as they arrive: no main loop needed.
  const guint filter =
      g_dbus_connection_add_filter(connection.get(), &NotificationServer::onMessage, this, nullptr);
  GError* error = nullptr;
  GVariant* reply = g_dbus_connection_call_sync(
      connection.get(), "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
      "RequestName", g_variant_new("(su)", kName, 4U /* do not queue */), G_VARIANT_TYPE("(u)"),
      G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &error);
  if (reply == nullptr) fail("the notification server cannot take its name", error);
  guint32 result = 0;
  g_variant_get(reply, "(u)", &result);
  g_variant_unref(reply);
  if (result != 1U /* primary owner */) throw std::runtime_error("the notification name is taken");
  // The lock is taken again here and not held across the bus call, which leaves the mutex free for
  // answer() on GDBus's thread.
  std::lock_guard lock(mutex_);
  connection_ = std::move(connection);
  filter_ = filter;
}

// Moves the connection out under the lock, so a second stop finds none and returns. Closing
// happens outside the lock, as a call being answered may still need it. The shown notifications
// vanish without NotificationClosed, as when a server dies.
void NotificationServer::stop() {
  GObjectPtr<GDBusConnection> connection;
  guint filter = 0;
  {
    std::lock_guard lock(mutex_);
    connection = std::move(connection_);
    filter = std::exchange(filter_, 0U);
    shown_.clear();
  }
  if (!connection) return;
  g_dbus_connection_remove_filter(connection.get(), filter);
  g_dbus_connection_close_sync(connection.get(), nullptr, nullptr);
  connection.reset();
  // The next start() does not queue for the name, so it would fail if the bus still listed the old
  // owner.
  if (!bus_.waitUntilFree(kName)) throw std::runtime_error("the notification name stayed taken");
}

bool NotificationServer::running() const {
  std::lock_guard lock(mutex_);
  return connection_ != nullptr;
}

void NotificationServer::setCapabilities(std::vector<std::string> capabilities) {
  std::lock_guard lock(mutex_);
  capabilities_ = std::move(capabilities);
}

// No value means a server without this property: reading it then gives an error. While the server
// is stopped the setting is only stored, as emit() would throw.
void NotificationServer::setInhibited(std::optional<bool> inhibited) {
  bool running = false;
  {
    std::lock_guard lock(mutex_);
    inhibited_ = inhibited;
    running = connection_ != nullptr;
  }
  if (!running) return;
  GVariantBuilder changed;
  g_variant_builder_init(&changed, G_VARIANT_TYPE_VARDICT);
  // A set value is sent as changed, with `gone + 1` pointing at the null, an empty list. Without a
  // value the changed map is empty and "Inhibited" is listed as invalidated.
  const char* gone[] = {"Inhibited", nullptr};
  if (inhibited) {
    g_variant_builder_add(&changed, "{sv}", "Inhibited", g_variant_new_boolean(*inhibited));
  }
  emit("PropertiesChanged",
       g_variant_new("(sa{sv}^as)", kInterface, &changed, inhibited ? gone + 1 : gone),
       "org.freedesktop.DBus.Properties");
}

// Good for one Notify, which uses it up. Setting it twice before that keeps the later message.
void NotificationServer::failNextNotify(std::string message) {
  std::lock_guard lock(mutex_);
  failNext_ = std::move(message);
}

// The hook runs on GDBus's thread before the client has its answer, for refused calls too. The
// lock is not held then, so it may call back into this server.
void NotificationServer::onNotify(std::function<void(const NotifyCall&)> hook) {
  std::lock_guard lock(mutex_);
  hook_ = std::move(hook);
}

std::vector<NotifyCall> NotificationServer::notifyCalls() const {
  std::lock_guard lock(mutex_);
  return calls_;
}

std::size_t NotificationServer::notifyCount() const {
  std::lock_guard lock(mutex_);
  return calls_.size();
}

// Counts all calls since construction, over restarts and with refused ones: after two calls,
// waiting for 3 waits for one more. Returns false when the deadline passes first.
bool NotificationServer::waitForNotifyCount(std::size_t count) const {
  std::unique_lock lock(mutex_);
  return notified_.wait_for(lock, brevora::contract::kDeadline,
                            [&] { return calls_.size() >= count; });
}

// Holds every id a client asked to close, including those that were not shown.
std::vector<std::uint32_t> NotificationServer::closeCalls() const {
  std::lock_guard lock(mutex_);
  return closes_;
}

std::map<std::uint32_t, NotifyCall> NotificationServer::shown() const {
  std::lock_guard lock(mutex_);
  return shown_;
}

// Goes through the notifications by rising id, so the oldest id wins when summaries repeat.
std::optional<NotifyCall> NotificationServer::shownWithSummary(const std::string& summary) const {
  std::lock_guard lock(mutex_);
  for (const auto& [id, call] : shown_) {
    if (call.summary == summary) return call;
  }
  return std::nullopt;
}

// The token goes first so that the client has it when the action arrives. Neither id nor key is
// checked, and the notification stays shown until it is closed.
void NotificationServer::invokeAction(std::uint32_t id, const std::string& key,
                                      const std::string& activationToken) {
  if (!activationToken.empty()) {
    emit("ActivationToken", g_variant_new("(us)", id, activationToken.c_str()));
  }
  emit("ActionInvoked", g_variant_new("(us)", id, key.c_str()));
}

// Removed before the signal, so a client's reaction to it already finds shown() without the
// notification. The signal goes out even for an id that is not shown.
void NotificationServer::close(std::uint32_t id, CloseReason reason) {
  {
    std::lock_guard lock(mutex_);
    shown_.erase(id);
  }
  emit("NotificationClosed", g_variant_new("(uu)", id, static_cast<std::uint32_t>(reason)));
}

// Takes over the floating `parameters` on both paths: sending consumes them, and the early throw
// frees them first.
void NotificationServer::emit(const char* member, GVariant* parameters, const char* interface) {
  GObjectPtr<GDBusConnection> connection;
  {
    std::lock_guard lock(mutex_);
    // A reference of its own keeps the connection alive if another thread calls stop() before the
    // signal is sent.
    if (connection_) connection.reset(G_DBUS_CONNECTION(g_object_ref(connection_.get())));
  }
  if (!connection) {
    g_variant_unref(g_variant_ref_sink(parameters));
    throw std::logic_error("the notification server is not running");
  }
  GError* error = nullptr;
  if (!g_dbus_connection_emit_signal(connection.get(), nullptr, kPath, interface, member,
                                     parameters, &error)) {
    fail(std::string("cannot send ") + member, error);
  }
}

GDBusMessage* NotificationServer::onMessage(GDBusConnection* connection, GDBusMessage* message,
                                            gboolean incoming, gpointer data) {
  if (!incoming || g_dbus_message_get_message_type(message) != G_DBUS_MESSAGE_TYPE_METHOD_CALL ||
      g_strcmp0(g_dbus_message_get_path(message), kPath) != 0) {
    return message;
  }
  static_cast<NotificationServer*>(data)->answer(connection, message);
  g_object_unref(message);
  return nullptr;
}

void NotificationServer::answer(GDBusConnection* connection, GDBusMessage* message) {
  // Taken first, so waiting for the lock or running the hook does not shift the time.
  const auto receivedAt = std::chrono::steady_clock::now();
  const std::string interface = text(g_dbus_message_get_interface(message));
  const std::string member = text(g_dbus_message_get_member(message));
  GVariant* body = g_dbus_message_get_body(message);
  GDBusMessage* reply = nullptr;
  std::optional<std::uint32_t> closedByCall;
  // A Notify with another signature skips this branch and ends in the UnknownMethod error below.
  if (interface == kInterface && member == "Notify" && body != nullptr &&
      g_variant_is_of_type(body, G_VARIANT_TYPE("(susssasa{sv}i)"))) {
    NotifyCall call = parseNotify(body);
    call.sender = text(g_dbus_message_get_sender(message));
    call.receivedAt = receivedAt;
    std::optional<std::string> refusal;
    std::function<void(const NotifyCall&)> hook;
    {
      std::lock_guard lock(mutex_);
      call.run = run_;
      // A refused call takes the message with it. It is recorded but not shown, and uses up no id.
      refusal = std::exchange(failNext_, std::nullopt);
      // With 1 and 2 shown, a call replacing 2 keeps id 2. Once 2 is closed, the same call gets 3.
      if (!refusal) {
        // As servers do: an id that is not shown any more gets a new notification.
        call.id = call.replacesId != 0 && shown_.count(call.replacesId) != 0 ? call.replacesId
                                                                             : ++nextId_;
        shown_[call.id] = call;
      }
      calls_.push_back(call);
      hook = hook_;
    }
    // Waiters wake before the hook and the reply, so a test may see the call counted while the
    // client still waits for its id.
    notified_.notify_all();
    if (hook) hook(call);
    if (refusal) {
      reply = g_dbus_message_new_method_error_literal(
          message, "org.freedesktop.Notifications.Error.Refused", refusal->c_str());
    } else {
      reply = g_dbus_message_new_method_reply(message);
      g_dbus_message_set_body(reply, g_variant_new("(u)", call.id));
    }
  } else if (interface == kInterface && member == "CloseNotification" && body != nullptr &&
             g_variant_is_of_type(body, G_VARIANT_TYPE("(u)"))) {
    std::uint32_t id = 0;
    g_variant_get(body, "(u)", &id);
    {
      std::lock_guard lock(mutex_);
      closes_.push_back(id);
      // The call is recorded and succeeds in any case, but the signal follows only if something
      // was really taken down.
      if (shown_.erase(id) != 0) closedByCall = id;
    }
    reply = g_dbus_message_new_method_reply(message);
  } else if (interface == kInterface && member == "GetCapabilities") {
    GVariantBuilder caps;
    g_variant_builder_init(&caps, G_VARIANT_TYPE("as"));
    {
      std::lock_guard lock(mutex_);
      for (const auto& cap : capabilities_) g_variant_builder_add(&caps, "s", cap.c_str());
    }
    reply = g_dbus_message_new_method_reply(message);
    g_dbus_message_set_body(reply, g_variant_new("(as)", &caps));
  } else if (interface == "org.freedesktop.DBus.Properties" && member == "Get" && body != nullptr &&
             g_variant_is_of_type(body, G_VARIANT_TYPE("(ss)"))) {
    const char* of = nullptr;
    const char* property = nullptr;
    g_variant_get(body, "(&s&s)", &of, &property);
    std::optional<bool> inhibited;
    {
      std::lock_guard lock(mutex_);
      inhibited = inhibited_;
    }
    if (g_strcmp0(of, kInterface) == 0 && g_strcmp0(property, "Inhibited") == 0 && inhibited) {
      reply = g_dbus_message_new_method_reply(message);
      g_dbus_message_set_body(reply, g_variant_new("(v)", g_variant_new_boolean(*inhibited)));
    } else {
      reply = g_dbus_message_new_method_error_literal(
          message, "org.freedesktop.DBus.Error.InvalidArgs", "no such property");
    }
  } else if (interface == kInterface && member == "GetServerInformation") {
    reply = g_dbus_message_new_method_reply(message);
    g_dbus_message_set_body(
        reply, g_variant_new("(ssss)", "Brevora test notifications", "Brevora", "1.0", "1.2"));
  } else {
    reply = g_dbus_message_new_method_error_literal(
        message, "org.freedesktop.DBus.Error.UnknownMethod", "not part of the test server");
  }
  // The answer goes out before the signal, as servers send them.
  g_dbus_connection_send_message(connection, reply, G_DBUS_SEND_MESSAGE_FLAGS_NONE, nullptr,
                                 nullptr);
  g_object_unref(reply);
  // Sent on the connection the call came in on, not through emit(): connection_ is still empty
  // while start() finishes and again once stop() has begun, and emit() would throw.
  if (closedByCall) {
    g_dbus_connection_emit_signal(
        connection, nullptr, kPath, kInterface, "NotificationClosed",
        g_variant_new("(uu)", *closedByCall, static_cast<std::uint32_t>(CloseReason::Closed)),
        nullptr);
  }
}

}  // namespace brevora::test
