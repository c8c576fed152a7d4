#pragma once
// The process-wide call monitor: VoIP push registration, incoming calls on the system call
// screen, the queue of call actions for the web layer and the persisted monitoring switch.
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include <nlohmann/json.hpp>

#include "platform/CallProvider.h"
#include "platform/DeviceLog.h"
#include "platform/KeyValueStore.h"
#include "platform/MainLoop.h"
#include "platform/PushRegistry.h"
#include "platform/Uuid.h"

namespace brevora {

// What the monitor reaches the device through; chosen by the composition root, and required to
// outlive every use of the monitor.
struct MonitorServices {
  platform::KeyValueStore& defaults;
  platform::PushRegistryFactory& pushRegistries;
  platform::CallProviderFactory& callProviders;
  platform::MainLoop& mainQueue;
  platform::DeviceLog& deviceLog;
};

class CallMonitor final : public std::enable_shared_from_this<CallMonitor>,
                          public platform::PushRegistryDelegate,
                          public platform::CallProviderDelegate {
  struct PrivateToken {
    explicit PrivateToken() = default;
  };

 public:
  using Payload = nlohmann::json;
  // Called synchronously on the emitting thread; must not call back into the monitor.
  using EventHandler = std::function<void(const std::string& name, const Payload& payload)>;

  static constexpr std::size_t kMaxPendingActions = 20;

  // Chooses, once per process, the services shared() is created with. False when they were
  // chosen before; the first choice stays.
  static bool configure(MonitorServices services);
  // The one instance, created on first use and never destroyed. Throws std::logic_error when
  // used before configure().
  static CallMonitor& shared();
  // An instance of its own, for tests and for hosts that cannot use shared().
  static std::shared_ptr<CallMonitor> create(MonitorServices services);

  CallMonitor(PrivateToken, MonitorServices services);
  ~CallMonitor() override;
  CallMonitor(const CallMonitor&) = delete;
  CallMonitor& operator=(const CallMonitor&) = delete;

  // Replaces (and releases) any sink set before; an empty one drops events from then on.
  void setEventHandler(EventHandler handler);

  void startIfPreviouslyEnabled();
  void start();
  void stop();
  // {"supported", "monitoring", "pushKitToken"}; the flag is read from the store each time.
  Payload currentState() const;
  // The oldest call action, or an empty object.
  Payload consumeAction();
  void reportCallEnded(const std::string& callId, platform::CallEndedReason reason);

  // The first 16 bytes of the SHA-256 of the call id's UTF-8 bytes, unchanged.
  static platform::Uuid stableUUID(const std::string& callId);

  // Push registry callbacks, on the main thread.
  void didUpdatePushCredentials(platform::PushRegistry& registry,
                                const std::vector<std::uint8_t>& token,
                                const std::string& type) override;
  void didInvalidatePushTokenForType(platform::PushRegistry& registry,
                                     const std::string& type) override;
  void didReceiveIncomingPush(platform::PushRegistry& registry, const nlohmann::json& payload,
                              const std::string& type, std::function<void()> completion) override;

  // Call provider callbacks, on the main thread.
  void providerDidReset(platform::CallProvider& provider) override;
  void performAnswerCallAction(platform::CallProvider& provider,
                               platform::AnswerCallAction& action) override;
  void performEndCallAction(platform::CallProvider& provider,
                            platform::EndCallAction& action) override;
  void didActivateAudioSession(platform::CallProvider& provider) override;
  void didDeactivateAudioSession(platform::CallProvider& provider) override;

  // A consistent copy of the fields, for tests and diagnostics.
  struct FieldsSnapshot {
    bool hasEventHandler = false;
    bool hasRegistry = false;
    bool hasProvider = false;
    std::string pushToken;
    std::size_t pendingActions = 0;
    bool started = false;
  };
  FieldsSnapshot fieldsSnapshot() const;

  const std::string monitoringKey = "brevora.ios.pushMonitoringEnabled";
  const std::string pendingKeyPrefix = "brevora.callkit.callId.";

 private:
  void emit(const std::string& name, const Payload& payload);
  void queueAction(const std::string& callId, const std::string& action, const std::string& caller);
  void remember(const std::string& callId, const platform::Uuid& uuid);
  std::string callId(const platform::Uuid& uuid);
  // The incoming-call report's completion, on the platform's thread.
  void finishReport(const platform::Uuid& uuid, const platform::Failure& error);

  const MonitorServices services_;
  platform::KeyValueStore& defaults;

  // Serialises start and stop with each other. No callback takes it, so they may call the
  // factories, the registry and the provider while holding it.
  std::mutex lifecycleMutex_;
  // Guards every field below; never held while calling out.
  mutable std::mutex mutex_;
  EventHandler eventHandler;
  std::shared_ptr<platform::PushRegistry> registry;
  std::shared_ptr<platform::CallProvider> provider;
  std::string pushToken;
  std::deque<Payload> pendingActions;
  bool started = false;
};

}  // namespace brevora
