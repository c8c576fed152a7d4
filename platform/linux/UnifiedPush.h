#pragma once
// VoIP pushes over UnifiedPush on a D-Bus bus. The connector object (/org/unifiedpush/Connector,
// interfaces Connector1 and Connector2) is exported as soon as a UnifiedPushConnector is made, so
// a process that D-Bus activation started for a push is there to take that push; the registry
// factory attaches to it later, with the store that keeps the registration across restarts.
//
// The endpoint a distributor gives is the credential (its bytes are the token); its Unregistered
// is the invalidation; each Message is an incoming VoIP push whose bytes are read as a JSON
// object. Only calls from the current owner of the distributor name we registered with, carrying
// our registration's token, are taken. A Message is answered once the delegate ran the push's
// completion, so the distributor learns that the push was handled.
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/DeviceLog.h"
#include "platform/KeyValueStore.h"
#include "platform/PushRegistry.h"
#include "platform/linux/UnifiedPushProtocol.h"

typedef struct _GDBusConnection GDBusConnection;  // as GIO declares it

namespace platform::linux_push {

// The largest message taken as a payload (what push services carry); larger ones are still
// calls, with an empty payload.
inline constexpr std::size_t kMaxMessageBytes = 4096;

struct ConnectorCall;

// The connector object on one bus connection, with a thread of its own ("push", a
// base::glib::Worker) on which every D-Bus exchange of the push registry happens, so no main loop
// of the process is assumed.
class UnifiedPushConnector {
 public:
  // `address` empty: the session bus connection GLib shares in the process (the one a
  // GApplication owns its name on). `serviceName` is the bus name distributors call us at; empty:
  // the connection's unique name (a process that owns no name of its own). Null with `why` when
  // the bus cannot be reached.
  static std::shared_ptr<UnifiedPushConnector> open(const std::string& address,
                                                    const std::string& serviceName,
                                                    std::string* why = nullptr);

  ~UnifiedPushConnector();
  UnifiedPushConnector(const UnifiedPushConnector&) = delete;
  UnifiedPushConnector& operator=(const UnifiedPushConnector&) = delete;

  const std::string& serviceName() const;
  GDBusConnection* connection() const;
  // Runs `task` on the connector's thread, later.
  void post(std::function<void()> task);
  // Hands each call that reaches the connector to `sink`, on the connector's thread and in the
  // order they came, the ones that came before it first. Without a sink calls wait (the oldest
  // are refused past a bound). Returns once the previous sink is no longer called.
  void setSink(std::function<void(ConnectorCall)> sink);

  struct Private;

 private:
  explicit UnifiedPushConnector(std::shared_ptr<Private> p);
  std::shared_ptr<Private> p_;
};

struct RegistrySetup {
  // Shown by distributors that list their registrations.
  std::string description = "Brevora";
  // The store keys of the registration: PREFIX "token" and PREFIX "distributor".
  std::string storeKeyPrefix = "brevora.unifiedpush.";
  // Called on the connector's thread when a push arrives while no registry wants pushes (the
  // process was started for it, say); it waits for the next registry that does.
  std::function<void()> pushWaiting;
};

class UnifiedPushRegistryFactory final : public PushRegistryFactory {
 public:
  UnifiedPushRegistryFactory(std::shared_ptr<UnifiedPushConnector> connector, KeyValueStore& store,
                             DeviceLog& log, RegistrySetup setup = {});
  // Registries still alive deliver nothing more; the registration stays with the distributor.
  ~UnifiedPushRegistryFactory() override;
  UnifiedPushRegistryFactory(const UnifiedPushRegistryFactory&) = delete;
  UnifiedPushRegistryFactory& operator=(const UnifiedPushRegistryFactory&) = delete;

  std::shared_ptr<PushRegistry> initWithQueue(MainLoop& queue) override;

  // Returns once every registration change asked for so far has had the distributor's answer
  // (or found none, or gave up past its deadline). For tests and benchmarks, which play the
  // distributor.
  void waitUntilSettled();

  struct Core;

 private:
  std::shared_ptr<Core> core_;
};

}  // namespace platform::linux_push
