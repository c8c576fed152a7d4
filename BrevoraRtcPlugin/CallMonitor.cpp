#include "BrevoraRtcPlugin/CallMonitor.h"

#include <cstdio>
#include <memory>
#include <new>
#include <optional>
#include <stdexcept>
#include <utility>

#include "platform/Digest.h"

namespace brevora {

namespace {

// Storage whose object is constructed once and never destroyed, so nothing that runs during
// process exit can meet a destroyed monitor.
template <typename T>
class NoDestructor {
 public:
  template <typename... Args>
  explicit NoDestructor(Args&&... args) {
    std::construct_at(get(), std::forward<Args>(args)...);
  }
  NoDestructor(const NoDestructor&) = delete;
  NoDestructor& operator=(const NoDestructor&) = delete;
  T* get() { return std::launder(reinterpret_cast<T*>(storage_)); }

 private:
  alignas(T) unsigned char storage_[sizeof(T)];
};

struct SharedSlot {
  std::mutex mutex;
  std::optional<MonitorServices> services;
};

SharedSlot& sharedSlot() {
  static NoDestructor<SharedSlot> slot;
  return *slot.get();
}

// A string as it is; any other value as its compact JSON text. None when the key is absent.
std::optional<std::string> textOf(const nlohmann::json& payload, const char* key) {
  if (!payload.is_object()) return std::nullopt;
  auto it = payload.find(key);
  if (it == payload.end()) return std::nullopt;
  if (it->is_string()) return it->get<std::string>();
  return it->dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string lowercaseHex(const std::vector<std::uint8_t>& bytes) {
  std::string out;
  out.reserve(bytes.size() * 2);
  for (auto byte : bytes) {
    char digits[3];
    std::snprintf(digits, sizeof digits, "%02x", byte);
    out += digits;
  }
  return out;
}

}  // namespace

bool CallMonitor::configure(MonitorServices services) {
  auto& slot = sharedSlot();
  std::lock_guard lock(slot.mutex);
  if (slot.services) return false;
  slot.services.emplace(services);
  return true;
}

CallMonitor& CallMonitor::shared() {
  // A throwing initialiser leaves the static unset, so a later call after configure() succeeds.
  static NoDestructor<std::shared_ptr<CallMonitor>> instance([] {
    auto& slot = sharedSlot();
    std::lock_guard lock(slot.mutex);
    if (!slot.services) {
      throw std::logic_error("CallMonitor::shared() used before CallMonitor::configure()");
    }
    return create(*slot.services);
  }());
  return **instance.get();
}

std::shared_ptr<CallMonitor> CallMonitor::create(MonitorServices services) {
  return std::make_shared<CallMonitor>(PrivateToken{}, services);
}

CallMonitor::CallMonitor(PrivateToken, MonitorServices services)
    : services_(services), defaults(services.defaults) {}

CallMonitor::~CallMonitor() = default;

void CallMonitor::setEventHandler(EventHandler handler) {
  EventHandler previous;  // released outside the lock: it may hold the last plugin reference
  {
    std::lock_guard lock(mutex_);
    previous = std::exchange(eventHandler, std::move(handler));
  }
}

void CallMonitor::emit(const std::string& name, const Payload& payload) {
  EventHandler handler;
  {
    std::lock_guard lock(mutex_);
    handler = eventHandler;
  }
  if (handler) handler(name, payload);
}

platform::Uuid CallMonitor::stableUUID(const std::string& callId) {
  auto digest = platform::sha256(callId);
  platform::Uuid::Bytes bytes;
  std::copy_n(digest.begin(), bytes.size(), bytes.begin());
  return platform::Uuid(bytes);
}

void CallMonitor::remember(const std::string& callId, const platform::Uuid& uuid) {
  if (callId.empty()) return;
  defaults.setString(pendingKeyPrefix + uuid.uuidString(), callId);
}

std::string CallMonitor::callId(const platform::Uuid& uuid) {
  auto stored = defaults.stringForKey(pendingKeyPrefix + uuid.uuidString());
  return stored ? *stored : std::string();
}

void CallMonitor::queueAction(const std::string& callId, const std::string& action,
                              const std::string& caller) {
  Payload entry = {{"callId", callId}, {"action", action}, {"caller", caller}};
  {
    std::lock_guard lock(mutex_);
    pendingActions.push_back(entry);
    if (pendingActions.size() > kMaxPendingActions) pendingActions.pop_front();
  }
  emit("callAction", entry);
}

CallMonitor::Payload CallMonitor::consumeAction() {
  std::lock_guard lock(mutex_);
  if (pendingActions.empty()) return Payload::object();
  Payload oldest = std::move(pendingActions.front());
  pendingActions.pop_front();
  return oldest;
}

CallMonitor::Payload CallMonitor::currentState() const {
  bool monitoring = defaults.boolForKey(monitoringKey);
  std::lock_guard lock(mutex_);
  return {{"supported", true}, {"monitoring", monitoring}, {"pushKitToken", pushToken}};
}

void CallMonitor::startIfPreviouslyEnabled() {
  if (defaults.boolForKey(monitoringKey)) start();
}

void CallMonitor::start() {
  std::lock_guard lifecycle(lifecycleMutex_);
  defaults.setBool(monitoringKey, true);
  {
    std::lock_guard lock(mutex_);
    if (started) return;
    started = true;
  }

  platform::ProviderConfiguration configuration("Brevora");
  configuration.supportsVideo = false;
  configuration.maximumCallsPerCallGroup = 2;
  configuration.maximumCallGroups = 2;
  configuration.supportedHandleTypes = {platform::HandleType::PhoneNumber,
                                        platform::HandleType::Generic};
  configuration.includesCallsInRecents = true;

  // The provider is in place before the registry exists, so every push finds one.
  auto newProvider = services_.callProviders.initWithConfiguration(configuration);
  newProvider->setDelegate(weak_from_this(), services_.mainQueue);
  std::shared_ptr<platform::CallProvider> previous;
  {
    std::lock_guard lock(mutex_);
    previous = std::exchange(provider, newProvider);
  }
  previous.reset();  // released, not invalidated, and outside the lock

  auto newRegistry = services_.pushRegistries.initWithQueue(services_.mainQueue);
  newRegistry->setDelegate(weak_from_this());
  newRegistry->setDesiredPushTypes({platform::kPushTypeVoIP});
  std::lock_guard lock(mutex_);
  registry = std::move(newRegistry);
}

void CallMonitor::stop() {
  std::lock_guard lifecycle(lifecycleMutex_);
  defaults.setBool(monitoringKey, false);
  std::shared_ptr<platform::PushRegistry> previous;
  {
    std::lock_guard lock(mutex_);
    previous = std::move(registry);
    started = false;
  }
  if (previous) previous->setDesiredPushTypes({});
}

void CallMonitor::reportCallEnded(const std::string& callId, platform::CallEndedReason reason) {
  if (callId.empty()) return;
  std::shared_ptr<platform::CallProvider> current;
  {
    std::lock_guard lock(mutex_);
    current = provider;
  }
  if (!current) return;
  current->reportCallEnded(stableUUID(callId), reason);
}

void CallMonitor::didUpdatePushCredentials(platform::PushRegistry&,
                                           const std::vector<std::uint8_t>& token,
                                           const std::string& type) {
  if (type != platform::kPushTypeVoIP) return;
  std::string text = lowercaseHex(token);
  {
    std::lock_guard lock(mutex_);
    pushToken = text;
  }
  emit("pushKitToken", {{"token", text}, {"type", platform::kPushTypeVoIP}});
}

void CallMonitor::didInvalidatePushTokenForType(platform::PushRegistry&, const std::string& type) {
  if (type != platform::kPushTypeVoIP) return;
  {
    std::lock_guard lock(mutex_);
    pushToken.clear();
  }
  emit("pushKitTokenInvalidated", Payload::object());
}

void CallMonitor::didReceiveIncomingPush(platform::PushRegistry&, const nlohmann::json& payload,
                                         const std::string& type,
                                         std::function<void()> completion) {
  if (type != platform::kPushTypeVoIP) {
    completion();
    return;
  }
  std::string id = textOf(payload, "callId").value_or("");
  std::string caller =
      textOf(payload, "caller").value_or(textOf(payload, "callee").value_or("Brevora"));

  // Without a call id the call is still shown, under a UUID nothing can derive again.
  auto uuid = stableUUID(id.empty() ? platform::Uuid::random().uuidString() : id);
  // Written before the report, so an answer or end request for the call always finds it.
  remember(id, uuid);

  platform::CallUpdate update;
  update.remoteHandle = platform::Handle{platform::HandleType::PhoneNumber, caller};
  update.localizedCallerName = caller;
  update.hasVideo = false;
  update.supportsHolding = true;
  update.supportsDTMF = true;
  update.supportsGrouping = false;
  update.supportsUngrouping = false;

  std::shared_ptr<platform::CallProvider> current;
  {
    std::lock_guard lock(mutex_);
    current = provider;
  }
  if (!current) {
    completion();
    return;
  }
  std::weak_ptr<CallMonitor> weak = weak_from_this();
  current->reportNewIncomingCall(
      uuid, update, [weak, uuid, completion = std::move(completion)](platform::Failure error) {
        if (auto self = weak.lock()) self->finishReport(uuid, error);
        completion();
      });
}

void CallMonitor::finishReport(const platform::Uuid& uuid, const platform::Failure& error) {
  if (error) {
    services_.deviceLog.line("Brevora CallKit report failed: " + error->localizedDescription);
  }
  // Monitoring switched off: the call was shown because the push could not be refused, and is
  // taken off the screen again at once.
  if (defaults.boolForKey(monitoringKey)) return;
  std::shared_ptr<platform::CallProvider> current;
  {
    std::lock_guard lock(mutex_);
    current = provider;
  }
  if (current) current->reportCallEnded(uuid, platform::CallEndedReason::DeclinedElsewhere);
}

void CallMonitor::providerDidReset(platform::CallProvider&) {}

void CallMonitor::performAnswerCallAction(platform::CallProvider&,
                                          platform::AnswerCallAction& action) {
  queueAction(callId(action.callUUID()), "answer", "");
  action.fulfill();
}

void CallMonitor::performEndCallAction(platform::CallProvider&, platform::EndCallAction& action) {
  queueAction(callId(action.callUUID()), "decline", "");
  action.fulfill();
}

void CallMonitor::didActivateAudioSession(platform::CallProvider&) {
  emit("callKitAudioActivated", Payload::object());
}

void CallMonitor::didDeactivateAudioSession(platform::CallProvider&) {
  emit("callKitAudioDeactivated", Payload::object());
}

CallMonitor::FieldsSnapshot CallMonitor::fieldsSnapshot() const {
  std::lock_guard lock(mutex_);
  return {static_cast<bool>(eventHandler),
          registry != nullptr,
          provider != nullptr,
          pushToken,
          pendingActions.size(),
          started};
}

}  // namespace brevora
