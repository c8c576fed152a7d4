/*
 * Receives D-Bus method calls on the connector object and turns each into a ConnectorCall carrying
 * the sender, the token, the endpoint or message bytes, and a PendingReply. GDBus enters at
 * onMethodCall, which parses the arguments and passes the call to take, where it goes to the sink
 * or into a bounded queue that setSink later drains. Export, sink changes, draining and teardown
 * run on the worker's thread, where the calls are dispatched too, so the sink and queue need no
 * lock. A reply that is dropped unanswered sends an error, so the caller does not wait in vain.
 */
#include <gio/gio.h>

#include <utility>

#include "platform/linux/SessionBus.h"
#include "platform/linux/UnifiedPushInternal.h"

namespace platform::linux_push {

namespace {

using namespace unifiedpush;

// Calls that came before anyone took them; past this the oldest are refused.
constexpr std::size_t kMaxWaitingCalls = 64;

// A std::string may not be built from a null pointer, and GDBus can give a null sender or unique
// name.
std::string text(const char* value) {
  return value != nullptr ? value : "";
}

// The result is a floating reference, which g_variant_new takes over in answer().
GVariant* emptyDictionary() {
  return g_variant_new_array(G_VARIANT_TYPE("{sv}"), nullptr, 0);
}

}  // namespace

// Does nothing once answer() or refuse() has run, because the invocation pointer is null by then.
PendingReply::~PendingReply() {
  refuse(kDBusFailed, "the push was not handled");
}

void PendingReply::answer() {
  // The exchange lets just one caller win, even across threads. This matters because the GDBus
  // return functions consume the invocation, so a second reply would use a freed object.
  if (GDBusMethodInvocation* invocation = invocation_.exchange(nullptr)) {
    g_dbus_method_invocation_return_value(
        invocation, dictionaries_ ? g_variant_new("(@a{sv})", emptyDictionary()) : nullptr);
  }
}

void PendingReply::refuse(const char* name, const char* message) {
  if (GDBusMethodInvocation* invocation = invocation_.exchange(nullptr)) {
    g_dbus_method_invocation_return_dbus_error(invocation, name, message);
  }
}

UnifiedPushConnector::Private::~Private() {
  // Its tasks drained first; from its own thread, it ends after the current one.
  worker.reset();
  // The shared session connection stays open, since other code in the process may be using it.
  if (privateConnection && connection) {
    g_dbus_connection_close_sync(connection.get(), nullptr, nullptr);
  }
}

void UnifiedPushConnector::Private::take(ConnectorCall call) {
  if (sink) {
    sink(std::move(call));
    return;
  }
  waiting.push_back(std::move(call));
  // With 64 calls waiting, a new one makes 65 and the front one is dropped.
  if (waiting.size() > kMaxWaitingCalls) waiting.pop_front();  // refused as it goes
}

void UnifiedPushConnector::Private::onMethodCall(GDBusConnection*, const gchar* sender,
                                                 const gchar*, const gchar* interface,
                                                 const gchar* method, GVariant* parameters,
                                                 GDBusMethodInvocation* invocation, gpointer data) {
  auto* self = static_cast<Private*>(data);
  // Connector2 passes its arguments as one a{sv} dictionary and expects one back; the other
  // interface uses positional strings and an empty reply.
  const bool dictionaries = g_strcmp0(interface, kConnector2) == 0;
  ConnectorCall call;
  call.sender = text(sender);
  // Made before any parsing, so that every way out of here, early returns included, ends in a
  // reply.
  call.reply = std::make_shared<PendingReply>(invocation, dictionaries);
  const std::string name = text(method);
  if (name == "Message") {
    call.kind = ConnectorCall::Kind::Message;
  } else if (name == "NewEndpoint") {
    call.kind = ConnectorCall::Kind::NewEndpoint;
  } else {
    call.kind = ConnectorCall::Kind::Unregistered;
  }

  // Owned by this function once set, by either interface, so each path has to unref it. The "&s"
  // strings are only borrowed from the parameters and are copied into the call.
  GVariant* bytes = nullptr;
  if (dictionaries) {
    GVariant* args = g_variant_get_child_value(parameters, 0);
    const char* token = nullptr;
    const char* endpoint = nullptr;
    const bool hasToken = g_variant_lookup(args, "token", "&s", &token) != FALSE;
    if (hasToken) call.token = token;
    if (call.kind == ConnectorCall::Kind::NewEndpoint &&
        g_variant_lookup(args, "endpoint", "&s", &endpoint)) {
      call.endpoint = endpoint;
    }
    if (call.kind == ConnectorCall::Kind::Message) {
      bytes = g_variant_lookup_value(args, "message", G_VARIANT_TYPE_BYTESTRING);
    }
    g_variant_unref(args);
    // Only Unregistered may come without a token here, and it then goes on with an empty one. A
    // Message needs its bytes and a NewEndpoint its endpoint.
    const bool complete = (hasToken || call.kind == ConnectorCall::Kind::Unregistered) &&
                          (call.kind != ConnectorCall::Kind::Message || bytes != nullptr) &&
                          (call.kind != ConnectorCall::Kind::NewEndpoint || endpoint != nullptr);
    if (!complete) {
      if (bytes != nullptr) g_variant_unref(bytes);
      call.reply->refuse(kDBusInvalidArgs, "missing arguments");
      return;
    }
  } else if (call.kind == ConnectorCall::Kind::Message) {
    const char* token = nullptr;
    // The null location skips the third argument, a string that is not used.
    g_variant_get(parameters, "(&s@ay&s)", &token, &bytes, nullptr);
    call.token = token;
  } else if (call.kind == ConnectorCall::Kind::NewEndpoint) {
    const char* token = nullptr;
    const char* endpoint = nullptr;
    g_variant_get(parameters, "(&s&s)", &token, &endpoint);
    call.token = token;
    call.endpoint = endpoint;
  } else {
    const char* token = nullptr;
    g_variant_get(parameters, "(&s)", &token);
    call.token = token;
  }
  if (bytes != nullptr) {
    gsize size = 0;
    const auto* data = static_cast<const std::uint8_t*>(
        g_variant_get_fixed_array(bytes, &size, sizeof(std::uint8_t)));
    // An empty array may come back as a null pointer; the call is still delivered, with an empty
    // message.
    if (size > 0) call.message.assign(data, data + size);
    g_variant_unref(bytes);
  }
  self->take(std::move(call));
}

namespace {
const GDBusInterfaceVTable kConnectorVTable = {
    &UnifiedPushConnector::Private::onMethodCall, nullptr, nullptr, {nullptr}};
}  // namespace

std::shared_ptr<UnifiedPushConnector> UnifiedPushConnector::open(const std::string& address,
                                                                 const std::string& serviceName,
                                                                 std::string* why) {
  auto p = std::make_shared<Private>();
  GError* error = nullptr;
  if (address.empty()) {
    if (auto missing = linux_bus::sessionBusUnavailable()) {
      if (why != nullptr) *why = *missing;
      return nullptr;
    }
    p->connection.reset(g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error));
  } else {
    p->connection.reset(g_dbus_connection_new_for_address_sync(
        address.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &error));
    p->privateConnection = true;
    // Otherwise GDBus could end the whole process when this bus goes away.
    if (p->connection) g_dbus_connection_set_exit_on_close(p->connection.get(), FALSE);
  }
  if (!p->connection) {
    if (why != nullptr) *why = std::string("cannot reach the bus: ") + error->message;
    g_clear_error(&error);
    return nullptr;
  }
  // A unique name is one the bus assigns, such as ":1.42".
  p->serviceName = serviceName.empty()
                       ? text(g_dbus_connection_get_unique_name(p->connection.get()))
                       : serviceName;
  return std::shared_ptr<UnifiedPushConnector>(new UnifiedPushConnector(std::move(p)));
}

UnifiedPushConnector::UnifiedPushConnector(std::shared_ptr<Private> p) : p_(std::move(p)) {
  // Exported from the thread, so that calls are dispatched there; before this returns, so that
  // the call that started the process finds the object.
  p_->worker->runAndWait([p = p_.get()] {
    GError* error = nullptr;
    GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kConnectorXml, &error);
    for (GDBusInterfaceInfo** interface = node->interfaces; *interface != nullptr; ++interface) {
      // GDBus keeps the raw pointer p without owning it, so the destructor must unregister these
      // ids before Private is freed.
      guint id = g_dbus_connection_register_object(p->connection.get(), kConnectorPath, *interface,
                                                   &kConnectorVTable, p, nullptr, &error);
      if (id == 0) {
        g_clear_error(&error);  // the path is taken on this connection: nothing will reach us
      } else {
        p->objects.push_back(id);
      }
    }
    g_dbus_node_info_unref(node);
  });
}

UnifiedPushConnector::~UnifiedPushConnector() {
  p_->worker->runAndWait([p = p_.get()] {
    for (guint id : p->objects) g_dbus_connection_unregister_object(p->connection.get(), id);
    p->objects.clear();
    p->sink = nullptr;
    p->waiting.clear();  // refused as they go
  });
}

const std::string& UnifiedPushConnector::serviceName() const {
  return p_->serviceName;
}

GDBusConnection* UnifiedPushConnector::connection() const {
  return p_->connection.get();
}

void UnifiedPushConnector::post(std::function<void()> task) {
  p_->worker->post(std::move(task));
}

void UnifiedPushConnector::setSink(std::function<void(ConnectorCall)> sink) {
  // Capturing the parameter by reference is fine because the caller blocks until the task has run.
  p_->worker->runAndWait([p = p_.get(), &sink] {
    p->sink = std::move(sink);
    // Each call leaves the queue before the sink sees it, so it is not handed over twice. A null
    // sink leaves the waiting calls in place for the next one.
    while (p->sink && !p->waiting.empty()) {
      ConnectorCall call = std::move(p->waiting.front());
      p->waiting.pop_front();
      p->sink(std::move(call));
    }
  });
}

}  // namespace platform::linux_push
