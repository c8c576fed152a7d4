/*
 * Plays a push distributor on a test bus: it answers connectors' Register and Unregister calls and
 * sends them endpoints, messages and unregistrations on demand. One GLib thread handles the
 * incoming calls and sends the outgoing ones, while the test's thread reads and changes the held
 * registration, the call log and the planned failure under one mutex. Sends are only queued: each
 * copies the registration, posts a task to that thread and returns. A test that needs the
 * connector to have dealt with them waits on the answer callback or on the fence.
 */
#include "tests/support/glib/FakeDistributor.h"

#include <future>
#include <stdexcept>
#include <utility>

#include "platform/linux/UnifiedPushProtocol.h"

namespace brevora::test {

namespace {

using base::glib::GObjectPtr;
using namespace platform::unifiedpush;

// The message is built before the error is freed, because it copies the error's text. A null error
// leaves just `what`.
[[noreturn]] void fail(const std::string& what, GError* error) {
  std::string message = what + (error != nullptr ? std::string(": ") + error->message : "");
  g_clear_error(&error);
  throw std::runtime_error(message);
}

// Turns a floating reference into an owned one, so the value can wait in a posted task; the owner
// must unref it later. Null passes through.
GVariant* sunk(GVariant* value) {
  return value != nullptr ? g_variant_ref_sink(value) : nullptr;
}

}  // namespace

// The context becomes the thread's default before the loop runs, since GDBus delivers callbacks to
// the default context of the thread that made the call or registered the object.
GLibThread::GLibThread()
    : context_(g_main_context_new()), loop_(g_main_loop_new(context_.get(), FALSE)) {
  thread_ = std::thread([this] {
    g_main_context_push_thread_default(context_.get());
    g_main_loop_run(loop_);
    // Once the loop has quit, whatever is already ready still gets dispatched; FALSE makes each
    // pass return at once instead of blocking.
    while (g_main_context_iteration(context_.get(), FALSE)) {
    }
    g_main_context_pop_thread_default(context_.get());
  });
}

// Quit is posted so that it runs inside the loop: called directly, it could come before
// g_main_loop_run and be lost. The loop is released only after the join, as the thread uses it
// until then.
GLibThread::~GLibThread() {
  post([loop = loop_] { g_main_loop_quit(loop); });
  thread_.join();
  g_main_loop_unref(loop_);
}

void GLibThread::post(std::function<void()> task) {
  base::glib::postTask(context_.get(), std::move(task));
}

// Calling this from the thread itself would deadlock, since the task could not start while the
// caller waits. The wait is also what allows the lambda to capture locals by reference.
void GLibThread::run(const std::function<void()>& task) {
  std::promise<void> done;
  post([&] {
    task();
    done.set_value();
  });
  done.get_future().wait();
}

// Objects are registered from the GLib thread so that their method calls arrive there, and before
// the name is requested, so a client that finds the name finds the objects too.
FakeDistributor::FakeDistributor(const PrivateBus& bus, bool versionOneOnly, std::string name)
    : bus_(bus), name_(std::move(name)) {
  connection_ = bus_.connect();
  thread_.run([&] {
    GError* error = nullptr;
    GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kDistributorXml, &error);
    static const GDBusInterfaceVTable vtable = {
        &FakeDistributor::onMethodCall, nullptr, nullptr, {nullptr}};
    for (GDBusInterfaceInfo** interface = node->interfaces; *interface != nullptr; ++interface) {
      // Leaves out an interface whose name ends in "2", so only the positional version 1 calls are
      // offered.
      if (versionOneOnly && g_str_has_suffix((*interface)->name, "2")) continue;
      objects_.push_back(g_dbus_connection_register_object(
          connection_.get(), kDistributorPath, *interface, &vtable, this, nullptr, nullptr));
    }
    g_dbus_node_info_unref(node);
  });
  GError* error = nullptr;
  GVariant* reply = g_dbus_connection_call_sync(
      connection_.get(), "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
      "RequestName", g_variant_new("(su)", name_.c_str(), 4U /* do not queue */),
      G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &error);
  if (reply == nullptr) fail("the distributor cannot take its name", error);
  g_variant_unref(reply);
}

// Unregistering on the GLib thread means no method call is halfway through when it happens, and
// none reaches this object afterwards. Only then is the connection closed.
FakeDistributor::~FakeDistributor() {
  thread_.run([&] {
    for (guint id : objects_) g_dbus_connection_unregister_object(connection_.get(), id);
  });
  g_dbus_connection_close_sync(connection_.get(), nullptr, nullptr);
}

std::string FakeDistributor::uniqueName() const {
  return g_dbus_connection_get_unique_name(connection_.get());
}

// Hands out a copy, which stays valid after the lock is released even if the connector unregisters
// meanwhile.
std::optional<FakeDistributor::Registration> FakeDistributor::registration() const {
  std::lock_guard lock(mutex_);
  return registration_;
}

std::vector<std::string> FakeDistributor::calls() const {
  std::lock_guard lock(mutex_);
  return calls_;
}

// Adds nothing to the call log, which holds only what connectors called.
void FakeDistributor::adopt(Registration registration) {
  std::lock_guard lock(mutex_);
  registration_ = std::move(registration);
}

void FakeDistributor::failNextRegister(std::string reason) {
  std::lock_guard lock(mutex_);
  failNext_ = std::move(reason);
}

// Runs on the GLib thread. Version 2 passes a single dictionary and version 1 positional strings,
// so the interface name's suffix decides how arguments are read and how the reply is shaped.
void FakeDistributor::onMethodCall(GDBusConnection*, const gchar* sender, const gchar*,
                                   const gchar* interface, const gchar* method,
                                   GVariant* parameters, GDBusMethodInvocation* invocation,
                                   gpointer data) {
  auto* self = static_cast<FakeDistributor*>(data);
  const bool v2 = g_str_has_suffix(interface, "2");
  std::string token;
  const char* value = nullptr;
  GVariant* args = v2 ? g_variant_get_child_value(parameters, 0) : nullptr;
  // Version 2 looks up `key` and gives an empty string when it is missing; version 1 reads by
  // `index`. The text is copied because "&s" only borrows it from the variant.
  auto arg = [&](const char* key, int index) {
    if (v2) return g_variant_lookup(args, key, "&s", &value) ? std::string(value) : std::string();
    g_variant_get_child(parameters, index, "&s", &value);
    return std::string(value);
  };
  // Held until the reply is queued, so a test that reacts to the reply sees the updated
  // registration and log.
  std::lock_guard lock(self->mutex_);
  if (g_strcmp0(method, "Register") == 0) {
    Registration registration{v2 ? 2 : 1, arg("service", 0), arg("token", 1), arg("description", 2),
                              sender};
    self->calls_.push_back("register " + registration.service);
    std::string result = kRegistrationSucceeded;
    std::string reason;
    // The exchange empties the planned failure, so just one Register fails. The refused call is
    // still logged, and a registration held before it stays.
    if (self->failNext_) {
      result = kRegistrationFailed;
      reason = *std::exchange(self->failNext_, std::nullopt);
    } else {
      self->registration_ = registration;
    }
    if (v2) {
      GVariantBuilder out;
      g_variant_builder_init(&out, G_VARIANT_TYPE_VARDICT);
      g_variant_builder_add(&out, "{sv}", "success", g_variant_new_string(result.c_str()));
      if (!reason.empty()) {
        g_variant_builder_add(&out, "{sv}", "reason", g_variant_new_string(reason.c_str()));
      }
      g_dbus_method_invocation_return_value(invocation, g_variant_new("(a{sv})", &out));
    } else {
      g_dbus_method_invocation_return_value(invocation,
                                            g_variant_new("(ss)", result.c_str(), reason.c_str()));
    }
  } else {
    token = arg("token", 0);
    self->calls_.push_back("unregister");
    // An unknown token leaves the held registration alone and still gets a normal answer.
    if (self->registration_ && self->registration_->token == token) self->registration_.reset();
    g_dbus_method_invocation_return_value(
        invocation,
        v2 ? g_variant_new("(@a{sv})", g_variant_new_array(G_VARIANT_TYPE("{sv}"), nullptr, 0))
           : nullptr);
  }
  if (args != nullptr) g_variant_unref(args);
}

// Callers pass the arguments in both shapes and must have checked that a registration is held. The
// registration is copied before posting, so the task still reaches the old service if it is
// dropped meanwhile. `method` must outlive the task, as only the pointer is captured.
void FakeDistributor::callConnector(const char* method, GVariant* v1, GVariant* v2,
                                    std::function<void(bool)> answered) {
  auto registration = this->registration();
  v1 = sunk(v1);
  v2 = sunk(v2);
  thread_.post([this, method, v1, v2, registration, answered = std::move(answered)] {
    struct Pending {
      std::function<void(bool)> answered;
    };
    const bool dictionaries = registration->version == 2;
    g_dbus_connection_call(
        connection_.get(), registration->service.c_str(), kConnectorPath,
        dictionaries ? kConnector2 : kConnector1, method, dictionaries ? v2 : v1, nullptr,
        G_DBUS_CALL_FLAGS_NONE, 60000, nullptr,
        [](GObject* source, GAsyncResult* result, gpointer data) {
          // The callback owns the heap-allocated Pending. `answered` runs on the GLib thread, so
          // it must not call run() or fence(); it gets false for any error, including the
          // 60-second timeout.
          std::unique_ptr<Pending> pending(static_cast<Pending*>(data));
          GError* error = nullptr;
          GVariant* reply =
              g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
          if (pending->answered) pending->answered(reply != nullptr);
          if (reply != nullptr) g_variant_unref(reply);
          g_clear_error(&error);
        },
        new Pending{answered});
    // The call keeps its own reference to the shape it sent, so both are released here; the unused
    // one is freed.
    g_variant_unref(v1);
    g_variant_unref(v2);
  });
}

namespace {
// Wraps the dictionary in a one-element tuple, because D-Bus parameters must be a tuple. The
// builder takes over the floating values, and the result is floating too.
GVariant* dictionary(std::initializer_list<std::pair<const char*, GVariant*>> entries) {
  GVariantBuilder builder;
  g_variant_builder_init(&builder, G_VARIANT_TYPE_VARDICT);
  for (const auto& [key, value] : entries) g_variant_builder_add(&builder, "{sv}", key, value);
  return g_variant_new("(a{sv})", &builder);
}
// Copies the bytes, so the vector may go once this returns. An empty vector gives an empty array.
GVariant* bytesOf(const std::vector<std::uint8_t>& bytes) {
  return g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, bytes.data(), bytes.size(), 1);
}
}  // namespace

// True means the call was queued, not that the connector accepted it.
bool FakeDistributor::sendEndpoint(const std::string& endpoint) {
  auto registration = this->registration();
  if (!registration) return false;
  const char* token = registration->token.c_str();
  callConnector("NewEndpoint", g_variant_new("(ss)", token, endpoint.c_str()),
                dictionary({{"token", g_variant_new_string(token)},
                            {"endpoint", g_variant_new_string(endpoint.c_str())}}),
                {});
  return true;
}

// The registration is cleared after queuing, because callConnector reads it, and without waiting
// for the connector's answer.
bool FakeDistributor::sendUnregistered() {
  auto registration = this->registration();
  if (!registration) return false;
  const char* token = registration->token.c_str();
  callConnector("Unregistered", g_variant_new("(s)", token),
                dictionary({{"token", g_variant_new_string(token)}}), {});
  {
    std::lock_guard lock(mutex_);
    registration_.reset();
  }
  return true;
}

// The byte array is built twice because each container takes over the floating value it is given.
bool FakeDistributor::sendMessage(const std::vector<std::uint8_t>& bytes,
                                  std::function<void(bool)> answered) {
  auto registration = this->registration();
  if (!registration) return false;
  const char* token = registration->token.c_str();
  callConnector("Message", g_variant_new("(s@ays)", token, bytesOf(bytes), ""),
                dictionary({{"token", g_variant_new_string(token)},
                            {"message", bytesOf(bytes)},
                            {"id", g_variant_new_string("")}}),
                std::move(answered));
  return true;
}

// Uses the real token but a new connection, so only the sender's unique name differs from the
// distributor's. It goes through the version 1 interface whatever the registration's version, and
// blocks the caller until answered.
std::string FakeDistributor::sendForgedMessage(const std::vector<std::uint8_t>& bytes) {
  auto registration = this->registration();
  if (!registration) return "no registration";
  auto other = bus_.connect();
  GError* error = nullptr;
  GVariant* reply = g_dbus_connection_call_sync(
      other.get(), registration->service.c_str(), kConnectorPath, kConnector1, "Message",
      g_variant_new("(s@ays)", registration->token.c_str(), bytesOf(bytes), ""), nullptr,
      G_DBUS_CALL_FLAGS_NONE, 60000, nullptr, &error);
  std::string outcome;
  if (reply != nullptr) {
    g_variant_unref(reply);
  } else {
    // An error that did not come from the peer, such as a local timeout, has no remote name, so
    // its message is returned instead.
    char* name = g_dbus_error_get_remote_error(error);
    outcome = name != nullptr ? name : error->message;
    g_free(name);
    g_clear_error(&error);
  }
  g_dbus_connection_close_sync(other.get(), nullptr, nullptr);
  return outcome;
}

// Relies on D-Bus keeping the order of messages between two connections: the extra Message takes
// the same thread, connection and interface as the earlier sends, so it arrives behind them.
void FakeDistributor::fence() {
  auto registration = this->registration();
  std::string service;
  int version = 1;
  {
    std::lock_guard lock(mutex_);
    if (registration) {
      service = registration->service;
      version = registration->version;
    }
  }
  if (service.empty()) {
    thread_.run([] {});  // nothing can have been sent without a registration
    return;
  }
  std::promise<void> done;
  Registration fenceTarget{version, service, "fence", "", ""};
  thread_.post([&, fenceTarget] {
    const bool dictionaries = fenceTarget.version == 2;
    GVariant* bytes = bytesOf({});
    g_dbus_connection_call(
        connection_.get(), fenceTarget.service.c_str(), kConnectorPath,
        dictionaries ? kConnector2 : kConnector1, "Message",
        dictionaries ? dictionary({{"token", g_variant_new_string("not-a-registration")},
                                   {"message", bytes},
                                   {"id", g_variant_new_string("")}})
                     : g_variant_new("(s@ays)", "not-a-registration", bytes, ""),
        nullptr, G_DBUS_CALL_FLAGS_NONE, 60000, nullptr,
        [](GObject* source, GAsyncResult* result, gpointer data) {
          // A refusal ends the wait just as a reply does, so the error is not collected. `done`
          // lives on the waiting caller's stack, which the wait below keeps alive.
          GVariant* reply =
              g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, nullptr);
          if (reply != nullptr) g_variant_unref(reply);
          static_cast<std::promise<void>*>(data)->set_value();
        },
        &done);
  });
  done.get_future().wait();
}

}  // namespace brevora::test
