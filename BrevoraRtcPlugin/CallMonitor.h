#pragma once
// The process-wide call monitor: VoIP push registration, incoming calls on the system call
// screen, the queue of call actions for the web layer and the persisted monitoring switch.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "BrevoraRtcPlugin/IncomingCall.h"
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

// What the monitor's timing is set to; the defaults are the product's.
struct MonitorSettings {
  // How long an unanswered call rings before it ends as unanswered (BREVORA_RING_TIMEOUT_S).
  std::chrono::milliseconds ringTimeout{std::chrono::seconds(45)};
  // Now, in Unix milliseconds (what a push's "sentAt" counts in); empty: the system clock.
  std::function<std::int64_t()> unixMillis;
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
  // A call that ended this recently never rings again.
  static constexpr std::chrono::minutes kEndedCallsKept{10};
  // The ended calls the store keeps, newest first; older ones are forgotten sooner.
  static constexpr std::size_t kMaxEndedCalls = 64;
  // Calls followed at once (ringing or answered); past this the oldest answered one is let go.
  static constexpr std::size_t kMaxLiveCalls = 16;
  // Refused pushes this close together are one burst, logged once.
  static constexpr std::chrono::seconds kRefusalBurstGap{10};

  // Chooses, once per process, the services shared() is created with. False when they were
  // chosen before; the first choice stays.
  static bool configure(MonitorServices services, MonitorSettings settings = {});
  // The one instance, created on first use and never destroyed. Throws std::logic_error when
  // used before configure().
  static CallMonitor& shared();
  // An instance of its own, for tests and for hosts that cannot use shared().
  static std::shared_ptr<CallMonitor> create(MonitorServices services,
                                             MonitorSettings settings = {});

  CallMonitor(PrivateToken, MonitorServices services, MonitorSettings settings);
  ~CallMonitor() override;
  CallMonitor(const CallMonitor&) = delete;
  CallMonitor& operator=(const CallMonitor&) = delete;

  // Replaces (and releases) any sink set before; an empty one drops events from then on.
  void setEventHandler(EventHandler handler);

  void startIfPreviouslyEnabled();
  void start();
  void stop();
  // {"supported", "monitoring", "pushKitToken", "calls"}; the flag is read from the store each
  // time; "calls" is callsSnapshot().
  Payload currentState() const;
  // The calls ringing or answered now, oldest first: [{"callId", "callerName", "state":
  // "ringing" | "answered"}]. Sent as the event "incomingCalls" {"calls"} whenever it changes.
  Payload callsSnapshot() const;
  // The oldest call action, or an empty object.
  Payload consumeAction();
  void reportCallEnded(const std::string& callId, platform::CallEndedReason reason);
  // Answers the ringing call with this id on the call screen, as the person would there; its
  // "answer" action follows. False when no call of that id rings.
  bool answerCall(const std::string& callId);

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
  // The calls that ended lately, as {UUID: Unix milliseconds}: a JSON object, bounded.
  const std::string endedCallsKey = "brevora.callkit.endedCalls";

 private:
  void emit(const std::string& name, const Payload& payload);
  // `callerName` goes with the action as its own key; "caller" stays as given.
  void queueAction(const std::string& callId, const std::string& action, const std::string& caller,
                   const std::string& callerName);
  void remember(const std::string& callId, const platform::Uuid& uuid);
  std::string callId(const platform::Uuid& uuid);
  // The incoming-call report's completion, on the platform's thread.
  void finishReport(const platform::Uuid& uuid, const platform::Failure& error);

  std::int64_t now() const;
  // A push that ends a call ({"ended": ...}), a call that must not ring (stale, repeated, ended
  // lately) and a call that rings.
  void endFromPush(const std::string& id, const std::string& kind);
  void ring(const std::string& id, const std::string& caller, std::chrono::milliseconds age,
            std::function<void()> completion);
  void ringTimedOut(const platform::Uuid& uuid, std::uint64_t generation);
  // Moves the call to Ended (out of the table, into the store's list). Answers the call as it
  // was, none when it was not followed. Call without mutex_; it takes it.
  std::optional<IncomingCall> endCall(const platform::Uuid& uuid, std::string_view why);
  bool endedLately(const platform::Uuid& uuid);
  void rememberEnded(const platform::Uuid& uuid);
  Payload callsSnapshotLocked() const;
  void callsChanged();
  void logRefusal(const std::string& description);
  void flushRefusals(std::uint64_t burst);

  const MonitorServices services_;
  const MonitorSettings settings_;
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
  std::map<platform::Uuid, IncomingCall> calls_;
  std::vector<platform::Uuid> callOrder_;  // calls_ keys, oldest first
  // Refused pushes: the burst under way, and how many of it were not logged yet.
  struct Refusals {
    std::int64_t lastAt = 0;
    bool inBurst = false;
    std::uint64_t burst = 0;
    int unlogged = 0;
    std::string lastReason;
    std::shared_ptr<platform::Timer> flush;
  } refusals_;
};

}  // namespace brevora
