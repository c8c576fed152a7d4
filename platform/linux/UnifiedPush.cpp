/*
 * Receives pushes over D-Bus from a UnifiedPush distributor and passes them to the delegates of
 * push registries. UnifiedPushConnector runs a thread with its own GLib loop, exports the
 * connector object there and hands method calls to a sink, or queues them until there is one. Core
 * is behind that sink: on the same thread it registers, one operation at a time, and checks who is
 * calling. The registry list, the held pushes and the count of pending operations are shared with
 * other threads under its mutex. Deliveries move to the registry's own loop through onLoop(), and
 * a PendingReply travels with the call until someone answers it.
 */
#include "platform/linux/UnifiedPush.h"

#include <gio/gio.h>
#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <future>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/glib/GLibPtr.h"
#include "platform/Uuid.h"
#include "platform/linux/SessionBus.h"

namespace platform::linux_push {

namespace {

using base::glib::GMainContextPtr;
using base::glib::GObjectPtr;
using namespace unifiedpush;

// Calls that came before anyone took them; past this the oldest are refused.
constexpr std::size_t kMaxWaitingCalls = 64;
// Pushes kept for the next registry that wants pushes; past this the oldest are dropped.
constexpr std::size_t kMaxHeldPushes = 16;
// A distributor started on demand may take a while to answer its first call.
constexpr int kCallTimeoutMs = 30000;

constexpr const char* kFailed = "org.freedesktop.DBus.Error.Failed";
constexpr const char* kAccessDenied = "org.freedesktop.DBus.Error.AccessDenied";
constexpr const char* kInvalidArgs = "org.freedesktop.DBus.Error.InvalidArgs";

std::string text(const char* value) {
  return value != nullptr ? value : "";
}

// Wants the namespace, a dot and at least one more character, so neither the bare namespace nor a
// longer word that begins with it counts.
bool isDistributorName(const std::string& name) {
  const std::string prefix = std::string(kDistributorNamespace) + ".";
  return name.size() > prefix.size() && name.compare(0, prefix.size(), prefix) == 0;
}

bool validEndpoint(const std::string& endpoint) {
  GUri* uri = g_uri_parse(endpoint.c_str(), G_URI_FLAGS_NONE, nullptr);
  if (uri == nullptr) return false;
  const std::string scheme = text(g_uri_get_scheme(uri));
  const bool web = (scheme == "https" || scheme == "http") && g_uri_get_host(uri) != nullptr &&
                   *g_uri_get_host(uri) != '\0';
  g_uri_unref(uri);
  return web;
}

// What a Message carries, as the monitor reads it: a JSON object, or an empty one for anything
// else (not JSON, another JSON value, invalid UTF-8, too large), so the call is still shown.
nlohmann::json payloadOf(const std::vector<std::uint8_t>& bytes) {
  if (bytes.size() > kMaxMessageBytes) return nlohmann::json::object();
  // The last argument turns exceptions off: bad input comes back as a discarded value. A throw
  // from here would have to cross GLib's C frames.
  auto parsed = nlohmann::json::parse(bytes.begin(), bytes.end(), nullptr, false);
  if (parsed.is_discarded() || !parsed.is_object()) return nlohmann::json::object();
  return parsed;
}

// Separates a distributor that lacks an interface from one that failed. A null error matches none
// of these, so a successful call gives false, and so does a timeout.
bool unknownToTheCallee(const GError* error) {
  return g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_METHOD) ||
         g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_INTERFACE) ||
         g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_OBJECT);
}

// Returns a floating reference, which g_variant_new takes over in answer().
GVariant* emptyDictionary() {
  return g_variant_new_array(G_VARIANT_TYPE("{sv}"), nullptr, 0);
}

}  // namespace

// Answers one D-Bus method call exactly once, from whichever thread gets there first. One that
// nobody answered is refused when the last holder lets go, so no caller waits for ever.
class PendingReply {
 public:
  // Takes over the invocation, as a method handler is given it.
  PendingReply(GDBusMethodInvocation* invocation, bool dictionaries)
      : invocation_(invocation), dictionaries_(dictionaries) {}
  // Does nothing after an earlier answer or refusal, since the pointer is null by then.
  ~PendingReply() { refuse(kFailed, "the push was not handled"); }
  PendingReply(const PendingReply&) = delete;
  PendingReply& operator=(const PendingReply&) = delete;

  void answer() {
    // The exchange lets one caller win: the first gets the invocation, and a second finds null and
    // leaves. GLib consumes the invocation with the reply, so it must not be used twice. Version 2
    // callers expect a dictionary back, the others an empty reply.
    if (GDBusMethodInvocation* invocation = invocation_.exchange(nullptr)) {
      g_dbus_method_invocation_return_value(
          invocation, dictionaries_ ? g_variant_new("(@a{sv})", emptyDictionary()) : nullptr);
    }
  }
  void refuse(const char* name, const char* message) {
    if (GDBusMethodInvocation* invocation = invocation_.exchange(nullptr)) {
      g_dbus_method_invocation_return_dbus_error(invocation, name, message);
    }
  }

 private:
  std::atomic<GDBusMethodInvocation*> invocation_;
  const bool dictionaries_;
};

// Holds copies rather than pointers into the D-Bus message, so a call can wait in a queue after
// its handler has returned. Dropping one unanswered refuses it through `reply`.
struct ConnectorCall {
  enum class Kind { Message, NewEndpoint, Unregistered };
  Kind kind = Kind::Message;
  std::string sender;  // the caller's unique name
  std::string token;
  std::string endpoint;
  std::vector<std::uint8_t> message;
  std::shared_ptr<PendingReply> reply;
};

// ---------------------------------------------------------------------------------------------
// The connector

struct UnifiedPushConnector::Private {
  GObjectPtr<GDBusConnection> connection;
  bool privateConnection = false;
  std::string serviceName;
  GMainContextPtr context{g_main_context_new()};
  GMainLoop* loop = g_main_loop_new(context.get(), FALSE);
  std::thread::id threadId;
  std::vector<guint> objects;  // the thread's own from here on
  std::function<void(ConnectorCall)> sink;
  std::deque<ConnectorCall> waiting;

  // Runs when the connector and its thread have both let go. The session connection is shared
  // within the process and stays open; one opened for an explicit address is ours to close.
  ~Private() {
    g_main_loop_unref(loop);
    if (privateConnection && connection) {
      g_dbus_connection_close_sync(connection.get(), nullptr, nullptr);
    }
  }

  bool onThread() const { return std::this_thread::get_id() == threadId; }

  // Runs `task` on the thread and returns once it has.
  void runOnThread(const std::function<void()>& task) {
    // Posting and then waiting would block for ever here, as the thread would be waiting for
    // itself.
    if (onThread()) {
      task();
      return;
    }
    std::promise<void> done;
    // Capturing by reference works because the caller's frame stays until `done` is set.
    base::glib::postTask(context.get(), [&] {
      task();
      done.set_value();
    });
    done.get_future().wait();
  }

  void take(ConnectorCall call) {
    if (sink) {
      sink(std::move(call));
      return;
    }
    waiting.push_back(std::move(call));
    // With 64 calls waiting, a 65th pushes out the first, whose PendingReply refuses it on
    // destruction.
    if (waiting.size() > kMaxWaitingCalls) waiting.pop_front();  // refused as it goes
  }

  static void onMethodCall(GDBusConnection*, const gchar* sender, const gchar*,
                           const gchar* interface, const gchar* method, GVariant* parameters,
                           GDBusMethodInvocation* invocation, gpointer data) {
    auto* self = static_cast<Private*>(data);
    const bool dictionaries = g_strcmp0(interface, kConnector2) == 0;
    ConnectorCall call;
    call.sender = text(sender);
    // Created before anything is parsed, so each way out of this function leaves the caller with
    // an answer.
    call.reply = std::make_shared<PendingReply>(invocation, dictionaries);
    const std::string name = text(method);
    if (name == "Message") {
      call.kind = ConnectorCall::Kind::Message;
    } else if (name == "NewEndpoint") {
      call.kind = ConnectorCall::Kind::NewEndpoint;
    } else {
      // Whatever the two names above do not match is treated as Unregistered, so a method added to
      // kConnectorXml needs its own branch first.
      call.kind = ConnectorCall::Kind::Unregistered;
    }

    GVariant* bytes = nullptr;
    if (dictionaries) {
      GVariant* args = g_variant_get_child_value(parameters, 0);
      const char* token = nullptr;
      const char* endpoint = nullptr;
      // The "&s" pointers belong to `args`. The strings are copied before it is released; after
      // that `endpoint` is merely compared with null.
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
      // Unregistered may come without a token, which decide() reads as the answer to an
      // unregistration of ours. A Message needs token and bytes, a NewEndpoint token and endpoint:
      // with a token alone it is refused as incomplete.
      const bool complete = (hasToken || call.kind == ConnectorCall::Kind::Unregistered) &&
                            (call.kind != ConnectorCall::Kind::Message || bytes != nullptr) &&
                            (call.kind != ConnectorCall::Kind::NewEndpoint || endpoint != nullptr);
      if (!complete) {
        if (bytes != nullptr) g_variant_unref(bytes);
        call.reply->refuse(kInvalidArgs, "missing arguments");
        return;
      }
    } else if (call.kind == ConnectorCall::Kind::Message) {
      const char* token = nullptr;
      // GDBus has checked the arguments against the declared signature, so these formats have to
      // change together with kConnectorXml. The "@ay" part is a new reference, released below; the
      // last string is skipped.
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
      // The array belongs to `bytes`, so it is copied before the release. An empty one may come
      // with a null pointer.
      if (size > 0) call.message.assign(data, data + size);
      g_variant_unref(bytes);
    }
    self->take(std::move(call));
  }
};

namespace {
const GDBusInterfaceVTable kConnectorVTable = {
    &UnifiedPushConnector::Private::onMethodCall, nullptr, nullptr, {nullptr}};
}  // namespace

std::shared_ptr<UnifiedPushConnector> UnifiedPushConnector::open(const std::string& address,
                                                                 const std::string& serviceName,
                                                                 std::string* why) {
  auto p = std::make_unique<Private>();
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
    // Tells ~Private() to close this connection.
    p->privateConnection = true;
    if (p->connection) g_dbus_connection_set_exit_on_close(p->connection.get(), FALSE);
  }
  if (!p->connection) {
    if (why != nullptr) *why = std::string("cannot reach the bus: ") + error->message;
    g_clear_error(&error);
    return nullptr;
  }
  // Recorded here for registerWith(), which gives it to the distributor as the address to call
  // back; the name itself is not requested from the bus in this function. Without one, the unique
  // name the bus assigned (such as :1.42) serves.
  p->serviceName = serviceName.empty()
                       ? text(g_dbus_connection_get_unique_name(p->connection.get()))
                       : serviceName;
  return std::shared_ptr<UnifiedPushConnector>(new UnifiedPushConnector(std::move(p)));
}

UnifiedPushConnector::UnifiedPushConnector(std::unique_ptr<Private> owned) {
  // The thread shares the state, so that a connector let go of on its own thread (by a task
  // holding the last reference) can still finish there.
  std::shared_ptr<Private> p(std::move(owned));
  std::promise<std::thread::id> started;
  std::thread thread([p, &started] {
    pthread_setname_np(pthread_self(), "push");
    // GLib delivers method calls, signals and call results to the context that is the thread's
    // default when they are set up. Without this line they would go to the main context instead of
    // this thread.
    g_main_context_push_thread_default(p->context.get());
    started.set_value(std::this_thread::get_id());
    g_main_loop_run(p->loop);
    // GLib's own deferred clean-ups (cancelled calls, unsubscriptions) finish here.
    while (g_main_context_iteration(p->context.get(), FALSE)) {
    }
    g_main_context_pop_thread_default(p->context.get());
  });
  // Waits until the thread has reported its id. onThread() relies on it, and the thread holds a
  // reference to `started`, which must not leave scope earlier.
  p->threadId = started.get_future().get();
  thread_ = std::move(thread);
  p_ = p;
  // Exported from the thread, so that calls are dispatched there; before this returns, so that
  // the call that started the process finds the object.
  p->runOnThread([p = p_] {
    GError* error = nullptr;
    GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kConnectorXml, &error);
    // Registers the interfaces described in the XML at the same path and with the same handler,
    // which tells them apart by name. The ids are kept for the destructor.
    for (GDBusInterfaceInfo** interface = node->interfaces; *interface != nullptr; ++interface) {
      guint id = g_dbus_connection_register_object(p->connection.get(), kConnectorPath, *interface,
                                                   &kConnectorVTable, p.get(), nullptr, &error);
      if (id == 0) {
        g_clear_error(&error);  // the path is taken on this connection: nothing will reach us
      } else {
        p->objects.push_back(id);
      }
    }
    g_dbus_node_info_unref(node);
  });
}

// The thread's objects, sink and queue are taken down on the thread itself, so no method call is
// handled halfway through it. The loop is told to quit last, in the same task.
UnifiedPushConnector::~UnifiedPushConnector() {
  p_->runOnThread([p = p_] {
    for (guint id : p->objects) g_dbus_connection_unregister_object(p->connection.get(), id);
    p->objects.clear();
    p->sink = nullptr;
    p->waiting.clear();  // refused as they go
    g_main_loop_quit(p->loop);
  });
  if (p_->onThread()) {
    thread_.detach();  // the loop returns after this task; the thread lets the state go
  } else {
    thread_.join();
  }
}

const std::string& UnifiedPushConnector::serviceName() const {
  return p_->serviceName;
}

GDBusConnection* UnifiedPushConnector::connection() const {
  return p_->connection.get();
}

void UnifiedPushConnector::post(std::function<void()> task) {
  base::glib::postTask(p_->context.get(), std::move(task));
}

void UnifiedPushConnector::setSink(std::function<void(ConnectorCall)> sink) {
  p_->runOnThread([p = p_, &sink] {
    p->sink = std::move(sink);
    // Hands over the waiting calls in the order they came, each taken off the queue before the
    // sink sees it. The sink is checked again on each turn. When another thread calls
    // setSink(nullptr), the old sink is no longer running once that returns.
    while (p->sink && !p->waiting.empty()) {
      ConnectorCall call = std::move(p->waiting.front());
      p->waiting.pop_front();
      p->sink(std::move(call));
    }
  });
}

// ---------------------------------------------------------------------------------------------
// The registries

namespace {

class Registry;

}  // namespace

// Shared by the factory, its registries and the tasks in flight. The D-Bus side runs on the
// connector's thread; what registries and deliveries touch is under `mutex`.
struct UnifiedPushRegistryFactory::Core : std::enable_shared_from_this<Core> {
  Core(std::shared_ptr<UnifiedPushConnector> c, KeyValueStore& s, DeviceLog& l, RegistrySetup su)
      : connector(std::move(c)), store(s), log(l), setup(std::move(su)) {
    // Reads back the registration of an earlier run, so its distributor's calls are accepted
    // without registering again. This happens before start() lets the connector's thread see the
    // object; from then on both strings belong to that thread.
    token = store.stringForKey(setup.storeKeyPrefix + "token").value_or("");
    distributor = store.stringForKey(setup.storeKeyPrefix + "distributor").value_or("");
  }

  // Waits with its caller still unanswered; dropping it refuses the push.
  struct HeldPush {
    nlohmann::json payload;
    std::shared_ptr<PendingReply> reply;
  };
  enum class Op { Register, Unregister };

  const std::shared_ptr<UnifiedPushConnector> connector;
  KeyValueStore& store;
  DeviceLog& log;
  const RegistrySetup setup;

  std::mutex mutex;
  std::condition_variable settled;
  std::vector<std::weak_ptr<Registry>> registries;  // oldest first
  std::deque<HeldPush> held;
  // Counts operations from the request until opDone(), including those posted but not yet in
  // `ops`. waitUntilSettled() watches it.
  int pendingOps = 0;
  bool closed = false;

  // The connector's thread only.
  std::string token;        // the registration's, as stored; empty: none
  std::string distributor;  // the distributor name it was made with, as stored
  std::deque<Op> ops;
  bool opRunning = false;
  bool waitingForDistributor = false;
  std::deque<ConnectorCall> inbox;
  std::string ownerOf;  // the name `owner` belongs to
  std::string owner;    // its owner's unique name, empty when unowned
  // True with an empty `owner` means the bus was asked and nobody has the name. False means there
  // is no answer yet for `ownerOf`.
  bool ownerKnown = false;
  bool resolving = false;
  guint ownerChanges = 0;
  GObjectPtr<GCancellable> cancellable{g_cancellable_new()};

  void start();
  void shutdown();

  // Any thread.
  void setDesired(Registry& registry, bool desired);
  std::shared_ptr<Registry> newestDesiredLocked();
  bool anyDesired();
  void enqueue(Op op);

  // The connector's thread.
  void nextOp();
  void opDone();
  void beginRegister();
  void chooseDistributor(std::vector<std::string> running);
  void registerWith(const std::string& name, bool dictionaries);
  void registered(const std::string& name);
  void registrationFailed(const std::string& name, const std::string& reason);
  void beginUnregister();
  void forget();
  void remember(const std::string& newToken, const std::string& newDistributor);

  void receive(ConnectorCall call);
  void pump();
  void decide(ConnectorCall call);
  void onOwnerChanged(const std::string& name, const std::string& oldOwner,
                      const std::string& newOwner);

  void deliverCredentials(const std::string& endpoint);
  void deliverInvalidation();
  void deliverPush(nlohmann::json payload, std::shared_ptr<PendingReply> reply);
  void postPush(const std::shared_ptr<Registry>& registry, nlohmann::json payload,
                std::shared_ptr<PendingReply> reply);

  // An asynchronous bus call whose answer reaches `done` on the connector's thread, unless the
  // factory went first.
  void call(const std::string& destination, const char* interface, const char* method,
            GVariant* parameters, const GVariantType* replyType,
            std::function<void(GVariant* reply, GError* error)> done);
};

namespace {

using Core = UnifiedPushRegistryFactory::Core;

// A handle with little of its own: `desired` and the delegate are guarded by the core's mutex. It
// holds the core strongly while the core holds it weakly, so they do not keep each other alive.
// The loop is held by reference and has to outlive it.
class Registry final : public PushRegistry, public std::enable_shared_from_this<Registry> {
 public:
  Registry(std::shared_ptr<Core> core, MainLoop& queue) : core_(std::move(core)), queue_(queue) {}

  void setDelegate(std::weak_ptr<PushRegistryDelegate> delegate) override {
    std::lock_guard lock(core_->mutex);
    delegate_ = std::move(delegate);
  }
  void setDesiredPushTypes(const std::set<std::string>& types) override {
    // One type matters here. An empty set, or a set of other types, means that pushes are no
    // longer wanted.
    core_->setDesired(*this, types.count(kPushTypeVoIP) != 0);
  }

  MainLoop& queue() { return queue_; }
  // Under the core's mutex.
  bool desired = false;
  std::shared_ptr<PushRegistryDelegate> delegateLocked() const { return delegate_.lock(); }

 private:
  const std::shared_ptr<Core> core_;
  MainLoop& queue_;
  std::weak_ptr<PushRegistryDelegate> delegate_;
};

// Runs a delivery on the registry's loop: only while it lives, still wants pushes and has a
// delegate.
template <class Deliver>
void onLoop(const std::shared_ptr<Core>& core, const std::shared_ptr<Registry>& registry,
            Deliver deliver) {
  registry->queue().dispatchAsync(
      [core, weak = std::weak_ptr<Registry>(registry), deliver = std::move(deliver)]() mutable {
        auto target = weak.lock();
        if (!target) return;
        std::shared_ptr<PushRegistryDelegate> delegate;
        {
          // Checked when the delivery runs rather than when it is posted, as the registry may have
          // changed its mind in between. The delegate is called after the mutex is released, since
          // it may call setDesiredPushTypes(), which takes it. A push not delivered is refused
          // when its captured reply goes.
          std::lock_guard lock(core->mutex);
          if (!core->closed && target->desired) delegate = target->delegateLocked();
        }
        if (delegate) deliver(*delegate, *target);
      });
}

}  // namespace

std::shared_ptr<Registry> Core::newestDesiredLocked() {
  // Walks from newest to oldest. With A and then B both wanting pushes, B gets them; once B is
  // gone or lets go, A does.
  for (auto it = registries.rbegin(); it != registries.rend(); ++it) {
    auto registry = it->lock();
    if (registry && registry->desired) return registry;
  }
  return nullptr;
}

// Takes the mutex, so it must not be called with it held; newestDesiredLocked() is for that case.
bool Core::anyDesired() {
  std::lock_guard lock(mutex);
  return newestDesiredLocked() != nullptr;
}

void Core::setDesired(Registry& registry, bool desired) {
  std::deque<HeldPush> waiting;
  {
    std::lock_guard lock(mutex);
    // Repeating a wish does nothing. A second registry that starts wanting pushes still queues a
    // Register, so the distributor is asked again and the newer registry can get the endpoint.
    if (registry.desired == desired) return;
    registry.desired = desired;
    if (closed) return;
    if (desired) {
      // Takes all held pushes out in one step under the mutex, so no two registries can receive
      // the same one.
      waiting.swap(held);
    } else if (newestDesiredLocked() != nullptr) {
      return;  // another registry still wants them: the registration stays
    }
    // Counted before the task is posted: a waitUntilSettled() right after this call already sees
    // the operation.
    ++pendingOps;
  }
  // Handed to the loop before this returns: a push that was waiting runs before anything the
  // caller posts afterwards (the web content the window loads next, say).
  auto self = registry.shared_from_this();
  for (auto& push : waiting) postPush(self, std::move(push.payload), std::move(push.reply));
  connector->post([weak = weak_from_this(), desired] {
    if (auto core = weak.lock()) {
      core->ops.push_back(desired ? Op::Register : Op::Unregister);
      core->nextOp();
    }
  });
}

// Touches `ops` directly, so it belongs on the connector's thread, where onOwnerChanged() calls
// it. setDesired() comes from elsewhere and posts instead.
void Core::enqueue(Op op) {
  {
    std::lock_guard lock(mutex);
    if (closed) return;
    ++pendingOps;
  }
  ops.push_back(op);
  nextOp();
}

void Core::start() {
  std::promise<void> done;
  connector->post([&] {
    // Owners of distributor names: who may call us, and a distributor that comes (back).
    auto* weak = new std::weak_ptr<Core>(weak_from_this());
    // The subscription owns the weak pointer behind `weak` and deletes it through the last
    // argument. The match is on the namespace, so one subscription covers distributors that are
    // not running yet.
    ownerChanges = g_dbus_connection_signal_subscribe(
        connector->connection(), "org.freedesktop.DBus", "org.freedesktop.DBus", "NameOwnerChanged",
        "/org/freedesktop/DBus", kDistributorNamespace, G_DBUS_SIGNAL_FLAGS_MATCH_ARG0_NAMESPACE,
        [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
           GVariant* parameters, gpointer data) {
          auto core = static_cast<std::weak_ptr<Core>*>(data)->lock();
          if (!core) return;
          const char* name = nullptr;
          const char* oldOwner = nullptr;
          const char* newOwner = nullptr;
          g_variant_get(parameters, "(&s&s&s)", &name, &oldOwner, &newOwner);
          core->onOwnerChanged(name, oldOwner, newOwner);
        },
        weak, [](gpointer data) { delete static_cast<std::weak_ptr<Core>*>(data); });
    done.set_value();
  });
  // The sink is set after the subscription exists, so changes of owner are followed before the
  // first call is judged. Calls the connector has queued until then are handed over at once.
  done.get_future().wait();
  connector->setSink([weak = weak_from_this()](ConnectorCall call) {
    if (auto core = weak.lock()) core->receive(std::move(call));
  });
}

void Core::shutdown() {
  std::deque<HeldPush> dropped;
  {
    std::lock_guard lock(mutex);
    // Set first: from here on onLoop() delivers nothing, and new wishes start no operation.
    closed = true;
    dropped.swap(held);
  }
  settled.notify_all();
  // Outside the mutex, because refusing the held pushes sends replies on the bus.
  dropped.clear();
  connector->setSink(nullptr);
  std::promise<void> done;
  connector->post([&] {
    // Calls still under way end as cancelled, and call() skips their handlers. Queued operations
    // are thrown away without being counted down, which is why waitUntilSettled() looks at
    // `closed` too.
    g_cancellable_cancel(cancellable.get());
    if (ownerChanges != 0)
      g_dbus_connection_signal_unsubscribe(connector->connection(), ownerChanges);
    ownerChanges = 0;
    inbox.clear();
    ops.clear();
    done.set_value();
  });
  done.get_future().wait();
}

void Core::call(const std::string& destination, const char* interface, const char* method,
                GVariant* parameters, const GVariantType* replyType,
                std::function<void(GVariant*, GError*)> done) {
  struct Pending {
    std::weak_ptr<Core> core;
    std::function<void(GVariant*, GError*)> done;
  };
  // The bus has its own object path; any other destination is taken for a distributor.
  const bool bus = destination == "org.freedesktop.DBus";
  g_dbus_connection_call(
      connector->connection(), destination.c_str(),
      bus ? "/org/freedesktop/DBus" : kDistributorPath, interface, method, parameters, replyType,
      G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs, cancellable.get(),
      [](GObject* source, GAsyncResult* result, gpointer data) {
        // Takes the record back in each case, cancelled ones included, so it is freed once.
        std::unique_ptr<Pending> pending(static_cast<Pending*>(data));
        GError* error = nullptr;
        GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
        auto core = pending->core.lock();
        // The handlers capture a bare `this`. The strong reference taken here keeps the core alive
        // while one runs. `reply` and `error` are released right after it, so a handler copies
        // what it wants to keep.
        if (core && !g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED)) {
          pending->done(reply, error);
        }
        if (reply != nullptr) g_variant_unref(reply);
        g_clear_error(&error);
      },
      new Pending{weak_from_this(), std::move(done)});
}

// Registration changes, one at a time in the order asked for.

void Core::nextOp() {
  // One operation at a time. A Register followed at once by an Unregister runs as two steps, the
  // second started by opDone() of the first.
  if (opRunning || ops.empty()) return;
  const Op op = ops.front();
  ops.pop_front();
  opRunning = true;
  if (op == Op::Register) {
    beginRegister();
  } else {
    beginUnregister();
  }
}

// Each path out of beginRegister() and beginUnregister() has to end here exactly once. A path that
// forgot would leave opRunning set and stall the operations behind it; a second call would make
// the count wrong.
void Core::opDone() {
  opRunning = false;
  {
    std::lock_guard lock(mutex);
    --pendingOps;
  }
  settled.notify_all();
  nextOp();
}

void Core::remember(const std::string& newToken, const std::string& newDistributor) {
  // The store is written for a changed value alone, so registering again with the same data
  // touches no file.
  if (newToken != token) store.setString(setup.storeKeyPrefix + "token", newToken);
  if (newDistributor != distributor) {
    store.setString(setup.storeKeyPrefix + "distributor", newDistributor);
  }
  token = newToken;
  distributor = newDistributor;
}

void Core::forget() {
  // Empty strings are stored rather than keys removed; the constructor reads both as no
  // registration.
  remember("", "");
  waitingForDistributor = false;
}

void Core::beginRegister() {
  if (!anyDesired()) {  // let go of again before its turn came
    opDone();
    return;
  }
  // A token of its own for each registration: 122 random bits.
  std::string newToken = token;
  // A token from an earlier registration is used again, so asking twice renews that registration
  // instead of adding another.
  if (newToken.empty()) {
    newToken = Uuid::random().uuidString();
    std::transform(newToken.begin(), newToken.end(), newToken.begin(),
                   [](char c) { return static_cast<char>(g_ascii_tolower(c)); });
  }
  remember(newToken, distributor);
  // Shared by the two answers below, which arrive after this function has returned.
  auto names = std::make_shared<std::vector<std::string>>();
  auto collect = [names](GVariant* reply) {
    // A failed listing adds nothing. If ListNames fails, `running` is 0 and the names the bus can
    // start are still tried.
    if (reply == nullptr) return;
    GVariantIter* iter = nullptr;
    const char* name = nullptr;
    g_variant_get(reply, "(as)", &iter);
    while (g_variant_iter_next(iter, "&s", &name)) {
      if (isDistributorName(name)) names->push_back(name);
    }
    g_variant_iter_free(iter);
  };
  call("org.freedesktop.DBus", "org.freedesktop.DBus", "ListNames", nullptr, G_VARIANT_TYPE("(as)"),
       [this, names, collect](GVariant* reply, GError*) {
         collect(reply);
         const std::size_t running = names->size();
         // Distributors the bus starts on demand count after the running ones.
         call("org.freedesktop.DBus", "org.freedesktop.DBus", "ListActivatableNames", nullptr,
              G_VARIANT_TYPE("(as)"), [this, names, collect, running](GVariant* reply, GError*) {
                collect(reply);
                // Each part is sorted by itself, so the choice does not hang on the order the bus
                // lists names in. Running b and a, then startable c and a, give a, b, a, c; the
                // double entry changes nothing, as a search stops at the first.
                std::sort(names->begin(), names->begin() + static_cast<long>(running));
                std::sort(names->begin() + static_cast<long>(running), names->end());
                chooseDistributor(std::move(*names));
              });
       });
}

void Core::chooseDistributor(std::vector<std::string> names) {
  if (names.empty()) {
    // No distributor: no token reaches the delegate, and nothing failed. The first one that
    // appears gets the registration.
    waitingForDistributor = true;
    // Having no distributor still completes the operation, so waitUntilSettled() does not wait for
    // one to be installed.
    opDone();
    return;
  }
  waitingForDistributor = false;
  // The one registered with before keeps the registration, so its endpoint stays the same.
  auto chosen = std::find(names.begin(), names.end(), distributor);
  // With A and B on offer and B stored, B is chosen. If the stored one is gone, or there was none,
  // the first name is taken: a running one if there is any.
  const std::string name = chosen != names.end() ? *chosen : names.front();
  // Kept before the call: a distributor may send the endpoint before it answers.
  remember(token, name);
  registerWith(name, true);
}

// Tries the dictionary form first and falls back to the three plain strings, with the same token.
// Both tries are part of one operation, so the fallback calls no opDone() of its own.
void Core::registerWith(const std::string& name, bool dictionaries) {
  const std::string service = connector->serviceName();
  if (dictionaries) {
    GVariantBuilder args;
    g_variant_builder_init(&args, G_VARIANT_TYPE_VARDICT);
    g_variant_builder_add(&args, "{sv}", "service", g_variant_new_string(service.c_str()));
    g_variant_builder_add(&args, "{sv}", "token", g_variant_new_string(token.c_str()));
    g_variant_builder_add(&args, "{sv}", "description",
                          g_variant_new_string(setup.description.c_str()));
    call(name, kDistributor2, "Register", g_variant_new("(a{sv})", &args),
         G_VARIANT_TYPE("(a{sv})"), [this, name](GVariant* reply, GError* error) {
           if (unknownToTheCallee(error)) {
             registerWith(name, false);  // no version 2 there
             return;
           }
           if (reply == nullptr) {
             registrationFailed(name, error != nullptr ? error->message : "no answer");
             return;
           }
           GVariant* result = g_variant_get_child_value(reply, 0);
           const char* success = nullptr;
           const char* reason = nullptr;
           // Absent entries become empty strings. The texts are copied, because `result` is
           // released before they are used.
           std::string outcome = g_variant_lookup(result, "success", "&s", &success) ? success : "";
           std::string why = g_variant_lookup(result, "reason", "&s", &reason) ? reason : "";
           g_variant_unref(result);
           if (outcome == kRegistrationSucceeded) {
             registered(name);
           } else {
             registrationFailed(name, why.empty() ? outcome : why);
           }
         });
    return;
  }
  call(name, kDistributor1, "Register",
       g_variant_new("(sss)", service.c_str(), token.c_str(), setup.description.c_str()),
       G_VARIANT_TYPE("(ss)"), [this, name](GVariant* reply, GError* error) {
         if (reply == nullptr) {
           registrationFailed(name, error != nullptr ? error->message : "no answer");
           return;
         }
         const char* result = nullptr;
         const char* reason = nullptr;
         g_variant_get(reply, "(&s&s)", &result, &reason);
         if (g_strcmp0(result, kRegistrationSucceeded) == 0) {
           registered(name);
         } else {
           // Version 1 sends an empty reason when it has none; the log then shows the result word
           // instead.
           registrationFailed(name, *reason != '\0' ? reason : result);
         }
       });
}

void Core::registered(const std::string&) {
  // The endpoint comes by NewEndpoint, now or already.
  opDone();
}

void Core::registrationFailed(const std::string& name, const std::string& reason) {
  log.line("Brevora push registration failed: " + name + ": " + reason);
  // Drops the token as well, so the next try makes a new one. With the distributor forgotten too,
  // onOwnerChanged() finds no match, and the next try comes when a registry starts wanting pushes.
  forget();
  opDone();
}

void Core::beginUnregister() {
  if (anyDesired()) {  // wanted again before its turn came
    opDone();
    return;
  }
  // Copied because forget() clears both, and the calls below still need them.
  const std::string oldToken = token;
  const std::string oldDistributor = distributor;
  // Forgotten first: whatever arrives for it from now on is refused.
  forget();
  if (oldToken.empty() || oldDistributor.empty()) {
    opDone();
    return;
  }
  GVariantBuilder args;
  g_variant_builder_init(&args, G_VARIANT_TYPE_VARDICT);
  g_variant_builder_add(&args, "{sv}", "token", g_variant_new_string(oldToken.c_str()));
  call(oldDistributor, kDistributor2, "Unregister", g_variant_new("(a{sv})", &args), nullptr,
       [this, oldToken, oldDistributor](GVariant*, GError* error) {
         // A null error, meaning success, takes this way too. Just a distributor without version 2
         // is asked a second time in the old form.
         if (!unknownToTheCallee(error)) {
           opDone();  // how it went does not matter: we take nothing for it any more
           return;
         }
         call(oldDistributor, kDistributor1, "Unregister", g_variant_new("(s)", oldToken.c_str()),
              nullptr, [this](GVariant*, GError*) { opDone(); });
       });
}

void Core::onOwnerChanged(const std::string& name, const std::string& oldOwner,
                          const std::string& newOwner) {
  // Keeps a known owner up to date without another question to the bus. When the distributor
  // leaves, `owner` becomes empty, and calls under its old unique name are refused.
  if (name == ownerOf) owner = newOwner;
  // Goes on when a name passes from nobody to somebody, as from "" to ":1.7". A departure or a
  // handover between two owners stops here, and so does an arrival nobody wants pushes from.
  if (newOwner.empty() || !oldOwner.empty() || !anyDesired()) return;
  // Our own registration may have just started it: that one is under way.
  if (opRunning || !ops.empty()) return;
  // A distributor appeared while we had none, or ours came back (it may have lost what it knew).
  if (waitingForDistributor || name == distributor) enqueue(Op::Register);
}

// Calls from distributors, in the order they came; each waits until we know who owns the name
// of the distributor we registered with.

void Core::receive(ConnectorCall call) {
  inbox.push_back(std::move(call));
  pump();
}

void Core::pump() {
  while (!inbox.empty()) {
    // Without a distributor there is nothing to ask, and decide() refuses the call. Otherwise the
    // question is put once per name; later calls line up in `inbox` behind the first, so their
    // order holds.
    if (!distributor.empty() && !(ownerKnown && ownerOf == distributor)) {
      if (resolving) return;
      resolving = true;
      ownerOf = distributor;
      ownerKnown = false;
      owner.clear();
      const std::string name = distributor;
      call("org.freedesktop.DBus", "org.freedesktop.DBus", "GetNameOwner",
           g_variant_new("(s)", name.c_str()), G_VARIANT_TYPE("(s)"),
           [this, name](GVariant* reply, GError*) {
             resolving = false;
             if (ownerOf == name) {
               const char* unique = nullptr;
               if (reply != nullptr) g_variant_get(reply, "(&s)", &unique);
               // If the question failed, the owner is empty yet counts as known, so the waiting
               // calls are refused rather than left hanging.
               owner = text(unique);
               ownerKnown = true;
             }
             // Goes through the loop again from the top: if the distributor has changed meanwhile,
             // its owner is asked for before any call is judged.
             pump();
           });
      return;
    }
    ConnectorCall next = std::move(inbox.front());
    inbox.pop_front();
    decide(std::move(next));
  }
}

void Core::decide(ConnectorCall call) {
  using Kind = ConnectorCall::Kind;
  if (call.kind == Kind::Unregistered && call.token.empty()) {
    call.reply->answer();  // the distributor confirms an unregistration of ours
    return;
  }
  // The token has to match, and the call has to come from the connection that owns the
  // distributor's name. The bus fills in the sender, so a caller cannot pick it.
  const bool ours = !token.empty() && call.token == token && !distributor.empty() && ownerKnown &&
                    ownerOf == distributor && !owner.empty() && call.sender == owner;
  if (!ours) {
    call.reply->refuse(kAccessDenied, "not a registration of this application");
    return;
  }
  switch (call.kind) {
    case Kind::Message:
      // Not answered here: the reply goes along with the push, and the delegate's completion
      // answers it.
      deliverPush(payloadOf(call.message), std::move(call.reply));
      return;
    case Kind::NewEndpoint:
      if (!validEndpoint(call.endpoint)) {
        call.reply->refuse(kInvalidArgs, "the endpoint is not a web address");
        return;
      }
      call.reply->answer();
      deliverCredentials(call.endpoint);
      return;
    case Kind::Unregistered:
      // Forgotten before the delegate hears of it, so a call still arriving with the old token is
      // refused.
      forget();
      call.reply->answer();
      deliverInvalidation();
      return;
  }
}

// Deliveries.

void Core::deliverCredentials(const std::string& endpoint) {
  std::shared_ptr<Registry> target;
  {
    std::lock_guard lock(mutex);
    target = newestDesiredLocked();
  }
  if (!target) return;  // the next registration sends it again
  std::vector<std::uint8_t> bytes(endpoint.begin(), endpoint.end());
  onLoop(shared_from_this(), target,
         [bytes = std::move(bytes)](PushRegistryDelegate& delegate, PushRegistry& registry) {
           delegate.didUpdatePushCredentials(registry, bytes, kPushTypeVoIP);
         });
}

void Core::deliverInvalidation() {
  std::shared_ptr<Registry> target;
  {
    std::lock_guard lock(mutex);
    target = newestDesiredLocked();
  }
  if (!target) return;
  onLoop(shared_from_this(), target, [](PushRegistryDelegate& delegate, PushRegistry& registry) {
    delegate.didInvalidatePushTokenForType(registry, kPushTypeVoIP);
  });
}

void Core::deliverPush(nlohmann::json payload, std::shared_ptr<PendingReply> reply) {
  std::shared_ptr<Registry> target;
  {
    std::lock_guard lock(mutex);
    // Looking for a registry and holding the push happen under one lock. Otherwise setDesired()
    // could empty `held` in between, and the push would stay behind.
    target = newestDesiredLocked();
    if (!target) {
      // Nobody wants pushes yet (the process was started for this one, say): kept for the next
      // registry that does.
      held.push_back({std::move(payload), std::move(reply)});
      if (held.size() > kMaxHeldPushes) held.pop_front();
    }
  }
  if (target) {
    postPush(target, std::move(payload), std::move(reply));
  } else if (setup.pushWaiting) {
    setup.pushWaiting();
  }
}

void Core::postPush(const std::shared_ptr<Registry>& registry, nlohmann::json payload,
                    std::shared_ptr<PendingReply> reply) {
  // The completion keeps its own share of the reply, so the delegate may finish later and on
  // another thread. If it lets the completion go uncalled, the last share refuses the push.
  onLoop(shared_from_this(), registry,
         [payload = std::move(payload), reply = std::move(reply)](PushRegistryDelegate& delegate,
                                                                  PushRegistry& target) {
           delegate.didReceiveIncomingPush(target, payload, kPushTypeVoIP,
                                           [reply] { reply->answer(); });
         });
}

// ---------------------------------------------------------------------------------------------

UnifiedPushRegistryFactory::UnifiedPushRegistryFactory(
    std::shared_ptr<UnifiedPushConnector> connector, KeyValueStore& store, DeviceLog& log,
    RegistrySetup setup)
    : core_(std::make_shared<Core>(std::move(connector), store, log, std::move(setup))) {
  // A separate step because start() needs weak_from_this(), which works once a shared_ptr owns the
  // core.
  core_->start();
}

UnifiedPushRegistryFactory::~UnifiedPushRegistryFactory() {
  // Registries may outlive the factory and keep the core alive; after this they accept calls but
  // deliver nothing.
  core_->shutdown();
}

std::shared_ptr<PushRegistry> UnifiedPushRegistryFactory::initWithQueue(MainLoop& queue) {
  auto registry = std::make_shared<Registry>(core_, queue);
  std::lock_guard lock(core_->mutex);
  auto& all = core_->registries;
  // Clears out registries that are gone. The new one goes to the end, which newestDesiredLocked()
  // relies on, and gets nothing until it asks for pushes.
  all.erase(std::remove_if(all.begin(), all.end(), [](const auto& r) { return r.expired(); }),
            all.end());
  all.push_back(registry);
  return registry;
}

void UnifiedPushRegistryFactory::waitUntilSettled() {
  std::unique_lock lock(core_->mutex);
  // `closed` ends the wait as well, since operations dropped by shutdown() are not counted down.
  core_->settled.wait(lock, [this] { return core_->pendingOps == 0 || core_->closed; });
}

}  // namespace platform::linux_push
