#pragma once
// What the three parts of the UnifiedPush connector share: the D-Bus connector object
// (UnifiedPushConnector.cpp), the registration's state machine (UnifiedPushRegistration.cpp) and
// the deliveries of what distributors send (UnifiedPushDeliveries.cpp).
#include <gio/gio.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/glib/GLibPtr.h"
#include "base/glib/Worker.h"
#include "platform/linux/UnifiedPush.h"

namespace platform::linux_push {

// Answers one D-Bus method call exactly once, from whichever thread gets there first. One that
// nobody answered is refused when the last holder lets go, so no caller waits for ever.
class PendingReply {
 public:
  // Takes over the invocation, as a method handler is given it.
  PendingReply(GDBusMethodInvocation* invocation, bool dictionaries)
      : invocation_(invocation), dictionaries_(dictionaries) {}
  ~PendingReply();
  PendingReply(const PendingReply&) = delete;
  PendingReply& operator=(const PendingReply&) = delete;

  void answer();
  void refuse(const char* name, const char* message);

 private:
  std::atomic<GDBusMethodInvocation*> invocation_;
  const bool dictionaries_;
};

struct ConnectorCall {
  enum class Kind { Message, NewEndpoint, Unregistered };
  Kind kind = Kind::Message;
  std::string sender;  // the caller's unique name
  std::string token;
  std::string endpoint;
  std::vector<std::uint8_t> message;
  std::shared_ptr<PendingReply> reply;
};

inline constexpr const char* kDBusFailed = "org.freedesktop.DBus.Error.Failed";
inline constexpr const char* kDBusAccessDenied = "org.freedesktop.DBus.Error.AccessDenied";
inline constexpr const char* kDBusInvalidArgs = "org.freedesktop.DBus.Error.InvalidArgs";

// The connector's state, shared with the tasks on its worker thread.
struct UnifiedPushConnector::Private {
  base::glib::GObjectPtr<GDBusConnection> connection;
  bool privateConnection = false;
  std::string serviceName;
  std::vector<guint> objects;  // the worker's own from here on
  std::function<void(ConnectorCall)> sink;
  std::deque<ConnectorCall> waiting;
  // Last: stopped (its tasks drained) before the rest goes.
  std::unique_ptr<base::glib::Worker> worker = std::make_unique<base::glib::Worker>("push");

  ~Private();
  void take(ConnectorCall call);
  static void onMethodCall(GDBusConnection*, const gchar* sender, const gchar*,
                           const gchar* interface, const gchar* method, GVariant* parameters,
                           GDBusMethodInvocation* invocation, gpointer data);
};

class Registry;

// Shared by the factory, its registries and the tasks in flight. The D-Bus side runs on the
// connector's thread; what registries and deliveries touch is under `mutex`.
struct UnifiedPushRegistryFactory::Core : std::enable_shared_from_this<Core> {
  // The registration's life with the distributor:
  //   Unregistered   no registration (none wanted, or the last one was let go)
  //   Listing        the bus is asked which distributors there are (deadline: kAnswerWithin)
  //   Registering    a distributor is asked to register us, version 2 first (kAnswerWithin)
  //   Registered     the distributor took it; its endpoint comes, or came, by NewEndpoint
  //   NoDistributor  wanted, but none is there: the first that appears gets it
  //   Unregistering  the distributor is told to forget us (kAnswerWithin)
  enum class State { Unregistered, Listing, Registering, Registered, NoDistributor, Unregistering };
  enum class Input {
    Changed,             // whether pushes are wanted changed
    Listed,              // the distributors the bus named (in `found`)
    Accepted,            // the distributor took the registration
    Refused,             // it refused it or never answered (`why`)
    UnregisterAnswered,  // the distributor answered the unregistration, however it went
    DistributorCame,     // a distributor appeared while we had none, or ours came back
    DeadlinePassed,
  };

  Core(std::shared_ptr<UnifiedPushConnector> c, KeyValueStore& s, DeviceLog& l, RegistrySetup su);

  struct HeldPush {
    nlohmann::json payload;
    std::shared_ptr<PendingReply> reply;
  };

  const std::shared_ptr<UnifiedPushConnector> connector;
  KeyValueStore& store;
  DeviceLog& log;
  const RegistrySetup setup;

  std::mutex mutex;
  std::condition_variable settled;
  std::vector<std::weak_ptr<Registry>> registries;  // oldest first
  std::deque<HeldPush> held;
  std::uint64_t changesAsked = 0;    // registration changes asked for so far
  std::uint64_t changesSettled = 0;  // of those, the ones whose outcome is in
  bool closed = false;

  // The connector's thread only.
  State state = State::Unregistered;
  std::uint64_t changesTaken = 0;  // the changes this thread has seen
  std::uint64_t question = 0;      // which answer counts: bumped with every transition
  std::string token;               // the registration's, as stored; empty: none
  std::string distributor;         // the distributor name it was made with, as stored
  std::vector<std::string> found;  // what Listing found
  std::string why;                 // why a registration was refused
  std::string registeringWith;
  bool dictionaries = true;  // the protocol version being tried: 2, or 1
  std::deque<ConnectorCall> inbox;
  std::string ownerOf;  // the name `owner` belongs to
  std::string owner;    // its owner's unique name, empty when unowned
  bool ownerKnown = false;
  bool resolving = false;
  guint ownerChanges = 0;
  base::glib::GObjectPtr<GCancellable> cancellable{g_cancellable_new()};
  base::glib::Timeout deadline;

  void start();
  void shutdown();

  // Any thread.
  void setDesired(Registry& registry, bool desired);
  std::shared_ptr<Registry> newestDesiredLocked();
  bool anyDesired();

  // The registration (the connector's thread).
  void apply(Input input);
  void enter(State next, const std::string& reason);
  void settle();
  void list();
  void registerWith(const std::string& name, bool useDictionaries);
  void unregister();
  void forget();
  void remember(const std::string& newToken, const std::string& newDistributor);
  void onOwnerChanged(const std::string& name, const std::string& oldOwner,
                      const std::string& newOwner);

  // The deliveries (the connector's thread).
  void receive(ConnectorCall call);
  void pump();
  void decide(ConnectorCall call);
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

class Registry final : public PushRegistry, public std::enable_shared_from_this<Registry> {
 public:
  Registry(std::shared_ptr<UnifiedPushRegistryFactory::Core> core, MainLoop& queue)
      : core_(std::move(core)), queue_(queue) {}

  void setDelegate(std::weak_ptr<PushRegistryDelegate> delegate) override;
  void setDesiredPushTypes(const std::set<std::string>& types) override;

  MainLoop& queue() { return queue_; }
  // Under the core's mutex.
  bool desired = false;
  std::shared_ptr<PushRegistryDelegate> delegateLocked() const { return delegate_.lock(); }

 private:
  const std::shared_ptr<UnifiedPushRegistryFactory::Core> core_;
  MainLoop& queue_;
  std::weak_ptr<PushRegistryDelegate> delegate_;
};

}  // namespace platform::linux_push
