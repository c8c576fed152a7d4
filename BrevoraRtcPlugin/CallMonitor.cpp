#include "BrevoraRtcPlugin/CallMonitor.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>
#include <memory>
#include <new>
#include <optional>
#include <stdexcept>
#include <utility>

#include "platform/CallerText.h"
#include "platform/Digest.h"
#include "platform/Trace.h"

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
  MonitorSettings settings;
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

// "sentAt" in Unix milliseconds, when it is a finite number.
std::optional<double> sentAtOf(const nlohmann::json& payload) {
  if (!payload.is_object()) return std::nullopt;
  auto it = payload.find("sentAt");
  if (it == payload.end() || !it->is_number()) return std::nullopt;
  const double value = it->get<double>();
  if (!std::isfinite(value)) return std::nullopt;
  return value;
}

// The end reasons an "ended" push names; anything else ends the call as its caller's end, as
// reportCallEnded reads an unknown reason.
platform::CallEndedReason endedReasonOf(const std::string& kind) {
  if (kind == "answeredElsewhere") return platform::CallEndedReason::AnsweredElsewhere;
  if (kind == "declinedElsewhere") return platform::CallEndedReason::DeclinedElsewhere;
  return platform::CallEndedReason::RemoteEnded;
}

void invalidate(const std::shared_ptr<platform::Timer>& timer) {
  if (timer) timer->invalidate();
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

bool CallMonitor::configure(MonitorServices services, MonitorSettings settings) {
  auto& slot = sharedSlot();
  std::lock_guard lock(slot.mutex);
  if (slot.services) return false;
  slot.services.emplace(services);
  slot.settings = std::move(settings);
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
    return create(*slot.services, slot.settings);
  }());
  return **instance.get();
}

std::shared_ptr<CallMonitor> CallMonitor::create(MonitorServices services,
                                                 MonitorSettings settings) {
  return std::make_shared<CallMonitor>(PrivateToken{}, services, std::move(settings));
}

CallMonitor::CallMonitor(PrivateToken, MonitorServices services, MonitorSettings settings)
    : services_(services), settings_(std::move(settings)), defaults(services.defaults) {}

CallMonitor::~CallMonitor() {
  std::vector<std::shared_ptr<platform::Timer>> timers;
  {
    std::lock_guard lock(mutex_);
    for (auto& [uuid, call] : calls_) timers.push_back(std::exchange(call.deadline, nullptr));
    timers.push_back(std::exchange(refusals_.flush, nullptr));
  }
  for (const auto& timer : timers) invalidate(timer);
}

std::int64_t CallMonitor::now() const {
  if (settings_.unixMillis) return settings_.unixMillis();
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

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
                              const std::string& caller, const std::string& callerName) {
  Payload entry = {
      {"callId", callId}, {"action", action}, {"caller", caller}, {"callerName", callerName}};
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
  return {{"supported", true},
          {"monitoring", monitoring},
          {"pushKitToken", pushToken},
          {"calls", callsSnapshotLocked()}};
}

CallMonitor::Payload CallMonitor::callsSnapshot() const {
  std::lock_guard lock(mutex_);
  return callsSnapshotLocked();
}

CallMonitor::Payload CallMonitor::callsSnapshotLocked() const {
  Payload calls = Payload::array();
  for (const auto& uuid : callOrder_) {
    const IncomingCall& call = calls_.at(uuid);
    calls.push_back(
        {{"callId", call.callId},
         {"callerName", call.callerName},
         {"state", call.state == IncomingCall::State::Answered ? "answered" : "ringing"}});
  }
  return calls;
}

void CallMonitor::callsChanged() {
  emit("incomingCalls", {{"calls", callsSnapshot()}});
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
  const auto uuid = stableUUID(callId);
  std::shared_ptr<platform::CallProvider> current;
  {
    std::lock_guard lock(mutex_);
    current = provider;
  }
  if (!current) return;
  const bool followed = endCall(uuid, "ended by the web layer").has_value();
  current->reportCallEnded(uuid, reason);
  if (followed) callsChanged();
}

bool CallMonitor::answerCall(const std::string& callId) {
  if (callId.empty()) return false;
  const auto uuid = stableUUID(callId);
  std::shared_ptr<platform::CallProvider> current;
  {
    std::lock_guard lock(mutex_);
    auto found = calls_.find(uuid);
    if (found == calls_.end() || found->second.state != IncomingCall::State::Ringing) return false;
    current = provider;
  }
  if (!current) return false;
  // The call screen asks us to perform the answer, as for a click there.
  current->answerCall(uuid);
  return true;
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
  // The text lands in titles here and in the page: one bounded line, nothing that can turn it.
  caller = platform::callerDisplayText(caller);

  if (auto ended = textOf(payload, "ended")) {
    endFromPush(id, *ended);
    completion();
    return;
  }
  std::chrono::milliseconds age{0};
  if (auto sentAt = sentAtOf(payload)) {
    const double elapsed = static_cast<double>(now()) - *sentAt;
    // A clock ahead of ours counts as now.
    if (elapsed > 0) {
      age = std::chrono::milliseconds(static_cast<std::int64_t>(
          std::min(elapsed, static_cast<double>(std::numeric_limits<std::int32_t>::max()))));
    }
  }
  ring(id, caller, age, std::move(completion));
}

void CallMonitor::ring(const std::string& id, const std::string& caller,
                       std::chrono::milliseconds age, std::function<void()> completion) {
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
  bool followed = false;
  {
    std::lock_guard lock(mutex_);
    current = provider;
    followed = calls_.count(uuid) != 0;
  }
  if (!current) {
    completion();
    return;
  }
  // Rings once: a push again for a call that rings or was answered, or one that ended lately
  // (declined, missed, ended by its caller), is only taken.
  if (followed || endedLately(uuid)) {
    completion();
    return;
  }
  if (age >= settings_.ringTimeout) {
    // It would have stopped ringing by now: only the missed call is told.
    rememberEnded(uuid);
    current->reportMissedCall(uuid, update);
    queueAction(id, "missed", caller, caller);
    completion();
    return;
  }

  std::weak_ptr<CallMonitor> weak = weak_from_this();
  std::shared_ptr<platform::Timer> timer;
  std::shared_ptr<platform::Timer> evicted;
  {
    std::lock_guard lock(mutex_);
    if (callOrder_.size() >= kMaxLiveCalls) {
      // The oldest answered call whose end never came makes room; ringing ones are never let go.
      auto oldest = std::find_if(callOrder_.begin(), callOrder_.end(), [this](const auto& u) {
        return calls_.at(u).state == IncomingCall::State::Answered;
      });
      if (oldest != callOrder_.end()) {
        evicted = calls_.at(*oldest).enter(IncomingCall::State::Ended, "let go of: too many calls");
        calls_.erase(*oldest);
        callOrder_.erase(oldest);
      }
    }
    IncomingCall& call = calls_[uuid];
    call.callId = id;
    call.uuid = uuid;
    call.callerName = caller;
    call.begin();
    const std::uint64_t generation = call.generation;
    const double seconds = std::chrono::duration<double>(settings_.ringTimeout - age).count();
    timer = services_.mainQueue.timerWithTimeInterval(seconds, false, [weak, uuid, generation] {
      if (auto self = weak.lock()) self->ringTimedOut(uuid, generation);
    });
    call.deadline = timer;
    callOrder_.push_back(uuid);
  }
  invalidate(evicted);
  services_.mainQueue.addTimer(timer);
  callsChanged();

  current->reportNewIncomingCall(
      uuid, update, [weak, uuid, completion = std::move(completion)](platform::Failure error) {
        if (auto self = weak.lock()) self->finishReport(uuid, error);
        completion();
      });
}

void CallMonitor::endFromPush(const std::string& id, const std::string& kind) {
  if (id.empty()) return;
  const auto uuid = stableUUID(id);
  const auto reason = endedReasonOf(kind);
  std::shared_ptr<platform::CallProvider> current;
  bool ringing = false;
  {
    std::lock_guard lock(mutex_);
    current = provider;
    auto found = calls_.find(uuid);
    ringing = found != calls_.end() && found->second.state == IncomingCall::State::Ringing;
  }
  if (!ringing) {
    // Unknown here, answered, or ended already: nothing to show. Kept as ended, so the push that
    // rings it, should it come after this one, does not.
    if (!endedLately(uuid)) {
      bool followed = false;
      {
        std::lock_guard lock(mutex_);
        followed = calls_.count(uuid) != 0;
      }
      if (!followed) rememberEnded(uuid);
    }
    return;
  }
  auto call = endCall(uuid, "ended by the caller's side: " + kind);
  if (!call) return;
  if (current) current->reportCallEnded(uuid, reason);
  // The caller gave up: the person missed it. Taken elsewhere, it was not missed.
  if (reason == platform::CallEndedReason::RemoteEnded) {
    queueAction(call->callId, "missed", call->callerName, call->callerName);
  }
  callsChanged();
}

void CallMonitor::ringTimedOut(const platform::Uuid& uuid, std::uint64_t generation) {
  std::shared_ptr<platform::CallProvider> current;
  {
    std::lock_guard lock(mutex_);
    auto found = calls_.find(uuid);
    if (found == calls_.end() || found->second.generation != generation ||
        found->second.state != IncomingCall::State::Ringing) {
      return;  // answered or ended meanwhile
    }
    current = provider;
  }
  auto call = endCall(uuid, "unanswered");
  if (!call) return;
  if (current) current->reportCallEnded(uuid, platform::CallEndedReason::Unanswered);
  queueAction(call->callId, "missed", call->callerName, call->callerName);
  callsChanged();
}

std::optional<IncomingCall> CallMonitor::endCall(const platform::Uuid& uuid, std::string_view why) {
  std::optional<IncomingCall> ended;
  std::shared_ptr<platform::Timer> deadline;
  {
    std::lock_guard lock(mutex_);
    auto found = calls_.find(uuid);
    if (found != calls_.end()) {
      deadline = found->second.enter(IncomingCall::State::Ended, why);
      ended = std::move(found->second);
      calls_.erase(found);
      callOrder_.erase(std::remove(callOrder_.begin(), callOrder_.end(), uuid), callOrder_.end());
    }
  }
  invalidate(deadline);
  rememberEnded(uuid);
  return ended;
}

// The list is read from the store each time, so what another process of ours ended counts.
bool CallMonitor::endedLately(const platform::Uuid& uuid) {
  auto stored = defaults.stringForKey(endedCallsKey);
  if (!stored) return false;
  auto ended = nlohmann::json::parse(*stored, nullptr, false);
  if (!ended.is_object()) return false;
  auto it = ended.find(uuid.uuidString());
  if (it == ended.end() || !it->is_number_integer()) return false;
  const std::int64_t at = it->get<std::int64_t>();
  const std::int64_t kept =
      std::chrono::duration_cast<std::chrono::milliseconds>(kEndedCallsKept).count();
  const std::int64_t current = now();
  // One from a clock far ahead of ours counts only for the time kept.
  return at <= current + kept && current - at < kept;
}

void CallMonitor::rememberEnded(const platform::Uuid& uuid) {
  const std::int64_t current = now();
  const std::int64_t kept =
      std::chrono::duration_cast<std::chrono::milliseconds>(kEndedCallsKept).count();
  std::vector<std::pair<std::int64_t, std::string>> entries;
  if (auto stored = defaults.stringForKey(endedCallsKey)) {
    auto ended = nlohmann::json::parse(*stored, nullptr, false);
    if (ended.is_object()) {
      for (const auto& [key, value] : ended.items()) {
        if (!value.is_number_integer()) continue;
        const std::int64_t at = value.get<std::int64_t>();
        if (key == uuid.uuidString() || current - at >= kept || at > current + kept) continue;
        entries.emplace_back(at, key);
      }
    }
  }
  entries.emplace_back(current, uuid.uuidString());
  // Newest first; the oldest beyond the bound go.
  std::stable_sort(entries.begin(), entries.end(),
                   [](const auto& a, const auto& b) { return a.first > b.first; });
  if (entries.size() > kMaxEndedCalls) entries.resize(kMaxEndedCalls);
  nlohmann::json out = nlohmann::json::object();
  for (const auto& [at, key] : entries) out[key] = at;
  defaults.setString(endedCallsKey, out.dump());
}

void CallMonitor::finishReport(const platform::Uuid& uuid, const platform::Failure& error) {
  if (error) {
    logRefusal(error->localizedDescription);
    // Not shown, so not rung: the call was never there. A push again may ring it.
    std::shared_ptr<platform::Timer> deadline;
    bool followed = false;
    {
      std::lock_guard lock(mutex_);
      auto found = calls_.find(uuid);
      if (found != calls_.end() && found->second.state == IncomingCall::State::Ringing) {
        deadline = found->second.enter(IncomingCall::State::Ended, "refused by the call screen");
        calls_.erase(found);
        callOrder_.erase(std::remove(callOrder_.begin(), callOrder_.end(), uuid), callOrder_.end());
        followed = true;
      }
    }
    invalidate(deadline);
    if (followed) callsChanged();
  }
  // Monitoring switched off: the call was shown because the push could not be refused, and is
  // taken off the screen again at once.
  if (defaults.boolForKey(monitoringKey)) return;
  std::shared_ptr<platform::CallProvider> current;
  {
    std::lock_guard lock(mutex_);
    current = provider;
  }
  const bool followed = endCall(uuid, "monitoring is off").has_value();
  if (current) current->reportCallEnded(uuid, platform::CallEndedReason::DeclinedElsewhere);
  if (followed) callsChanged();
}

// The first refusal of a burst is logged at once; the rest of it as one line once it is over,
// so a flood of pushes the call screen cannot take never floods the log.
void CallMonitor::logRefusal(const std::string& description) {
  const std::int64_t current = now();
  const std::int64_t gap =
      std::chrono::duration_cast<std::chrono::milliseconds>(kRefusalBurstGap).count();
  bool logNow = false;
  std::shared_ptr<platform::Timer> previous;
  std::shared_ptr<platform::Timer> flush;
  {
    std::lock_guard lock(mutex_);
    auto& r = refusals_;
    if (!r.inBurst || current - r.lastAt >= gap) {
      // A new burst; what the last one did not log yet is said first.
      r.inBurst = true;
      ++r.burst;
      logNow = true;
    } else {
      ++r.unlogged;
      r.lastReason = description;
    }
    r.lastAt = current;
    // The burst is over once a gap passes without a refusal.
    previous = std::exchange(r.flush, nullptr);
    std::weak_ptr<CallMonitor> weak = weak_from_this();
    const std::uint64_t burst = r.burst;
    flush = services_.mainQueue.timerWithTimeInterval(static_cast<double>(gap) / 1000.0, false,
                                                      [weak, burst] {
                                                        if (auto self = weak.lock())
                                                          self->flushRefusals(burst);
                                                      });
    r.flush = flush;
  }
  invalidate(previous);
  services_.mainQueue.addTimer(flush);
  if (logNow) services_.deviceLog.line("Brevora CallKit report failed: " + description);
}

void CallMonitor::flushRefusals(std::uint64_t burst) {
  int unlogged = 0;
  std::string reason;
  {
    std::lock_guard lock(mutex_);
    auto& r = refusals_;
    if (r.burst != burst || !r.inBurst) return;
    r.inBurst = false;
    unlogged = std::exchange(r.unlogged, 0);
    reason = std::move(r.lastReason);
    r.flush.reset();
  }
  if (unlogged > 0) {
    services_.deviceLog.line("Brevora CallKit report failed: " + reason + " (and " +
                             std::to_string(unlogged) + " more refused in the same burst)");
  }
}

void CallMonitor::providerDidReset(platform::CallProvider&) {}

void CallMonitor::performAnswerCallAction(platform::CallProvider&,
                                          platform::AnswerCallAction& action) {
  const auto uuid = action.callUUID();
  std::string name;
  bool known = false;
  std::shared_ptr<platform::Timer> deadline;
  {
    std::lock_guard lock(mutex_);
    auto found = calls_.find(uuid);
    if (found != calls_.end()) {
      known = true;
      name = found->second.callerName;
      if (found->second.state == IncomingCall::State::Ringing) {
        deadline =
            found->second.enter(IncomingCall::State::Answered, "answered on the call screen");
      }
    }
  }
  invalidate(deadline);
  // A click that crossed the call's end (it rang out, or its caller gave up) answers nothing:
  // the web layer was told it was missed.
  if (known || !endedLately(uuid)) queueAction(callId(uuid), "answer", "", name);
  action.fulfill();
  if (deadline) callsChanged();
}

void CallMonitor::performEndCallAction(platform::CallProvider&, platform::EndCallAction& action) {
  const auto uuid = action.callUUID();
  const bool lately = endedLately(uuid);
  auto call = endCall(uuid, "ended on the call screen");
  if (call || !lately) {
    queueAction(callId(uuid), "decline", "", call ? call->callerName : std::string());
  }
  action.fulfill();
  if (call) callsChanged();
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
