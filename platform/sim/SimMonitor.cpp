/*
 * Simulates the push registry and the call provider, and lets a caller play the platform's part
 * towards their delegates. A factory hands out a shared object and keeps a weak reference to the
 * newest one; deliveries go through that reference to the delegate and report false when either is
 * missing. Locks are released before a delegate is called, so it may call back into the provider,
 * registry or factory. Results of incoming-call reports take another path: they are posted to the
 * provider factory's completion queue instead of being returned to the reporter.
 */
#include "platform/sim/SimMonitor.h"

#include <algorithm>

#include "base/CallQueue.h"
#include "platform/sim/SimAudio.h"

namespace platform::sim {

using Value = CallRecorder::Value;

// Holds a plain reference to its factory for recording, so the factory must outlive the registry
// even though callers share ownership of the registry.
class SimPushRegistry final : public PushRegistry {
 public:
  explicit SimPushRegistry(SimPushRegistryFactory& factory) : factory_(factory) {}

  void setDelegate(std::weak_ptr<PushRegistryDelegate> delegate) override {
    std::lock_guard lock(mutex_);
    delegate_ = std::move(delegate);
  }

  void setDesiredPushTypes(const std::set<std::string>& types) override {
    factory_.recorder_.record("pushRegistry", "setDesiredPushTypes",
                              Value(std::vector<std::string>(types.begin(), types.end())));
    std::lock_guard lock(mutex_);
    types_ = types;
  }

  // The delegate, while any push type is desired: the empty set ends deliveries.
  std::shared_ptr<PushRegistryDelegate> deliveryTarget() const {
    std::lock_guard lock(mutex_);
    // The delegate is held weakly, so the result is also null once its owner has dropped it. The
    // returned shared_ptr keeps it alive for the length of a delivery.
    return types_.empty() ? nullptr : delegate_.lock();
  }
  std::set<std::string> types() const {
    std::lock_guard lock(mutex_);
    return types_;
  }

 private:
  SimPushRegistryFactory& factory_;
  mutable std::mutex mutex_;
  std::weak_ptr<PushRegistryDelegate> delegate_;
  std::set<std::string> types_;
};

std::shared_ptr<PushRegistry> SimPushRegistryFactory::initWithQueue(MainLoop&) {
  // A MainLoop is by its contract the main thread's loop.
  recorder_.record("pushRegistry", "init", {"main"});
  auto registry = std::make_shared<SimPushRegistry>(*this);
  std::lock_guard lock(mutex_);
  // The newest registry replaces the previous one as delivery target, even if the older one is
  // still in use. If A and then B are created and B is dropped, current() is null while A lives
  // on.
  current_ = registry;
  ++created_;
  return registry;
}

std::shared_ptr<SimPushRegistry> SimPushRegistryFactory::current() const {
  std::lock_guard lock(mutex_);
  return current_.lock();
}

bool SimPushRegistryFactory::deliverCredentials(const std::vector<std::uint8_t>& token,
                                                const std::string& type) {
  // The local shared_ptr keeps the registry alive through the callback, which receives it by
  // reference.
  auto registry = current();
  auto delegate = registry ? registry->deliveryTarget() : nullptr;
  if (!delegate) return false;
  delegate->didUpdatePushCredentials(*registry, token, type);
  return true;
}

bool SimPushRegistryFactory::deliverInvalidation(const std::string& type) {
  auto registry = current();
  auto delegate = registry ? registry->deliveryTarget() : nullptr;
  if (!delegate) return false;
  delegate->didInvalidatePushTokenForType(*registry, type);
  return true;
}

bool SimPushRegistryFactory::deliverIncomingPush(const nlohmann::json& payload,
                                                 const std::string& type,
                                                 std::function<void()> completion) {
  auto registry = current();
  auto delegate = registry ? registry->deliveryTarget() : nullptr;
  if (!delegate) return false;
  // State shared by the copies of one handler: std::function can be copied, and the copies must
  // agree on which run came first.
  struct Once {
    std::mutex mutex;
    bool ran = false;
  };
  auto once = std::make_shared<Once>();
  // Holds the counter, not the factory: a late run may come after the factory is gone.
  auto extra = extraRuns_;
  std::function<void()> handler = [once, extra, completion = std::move(completion)] {
    {
      // The lock covers just the check and the flag, not the completion, so a completion that runs
      // the handler again is counted instead of deadlocking. Three runs of one handler call the
      // completion once and add 2 to the counter.
      std::lock_guard lock(once->mutex);
      if (once->ran) {
        ++*extra;
        return;
      }
      once->ran = true;
    }
    if (completion) completion();
  };
  delegate->didReceiveIncomingPush(*registry, payload, type, std::move(handler));
  return true;
}

std::size_t SimPushRegistryFactory::registriesCreated() const {
  std::lock_guard lock(mutex_);
  return created_;
}

bool SimPushRegistryFactory::hasLiveRegistry() const {
  return current() != nullptr;
}

std::set<std::string> SimPushRegistryFactory::desiredPushTypes() const {
  // One lookup serves both the test and the read, so the registry cannot disappear between them.
  auto registry = current();
  return registry ? registry->types() : std::set<std::string>{};
}

std::uint64_t SimPushRegistryFactory::extraCompletionRuns() const {
  return extraRuns_->load();
}

namespace {

Value configurationJson(const ProviderConfiguration& c) {
  std::vector<int> types;
  for (auto t : c.supportedHandleTypes) types.push_back(static_cast<int>(t));
  // Sorting makes the recorded array independent of the order in which the configuration holds its
  // types: 3 and 1 are recorded as [1, 3].
  std::sort(types.begin(), types.end());
  return {{"localizedName", c.localizedName},
          {"supportsVideo", c.supportsVideo},
          {"maximumCallsPerCallGroup", c.maximumCallsPerCallGroup},
          {"maximumCallGroups", c.maximumCallGroups},
          {"supportedHandleTypes", types},
          {"includesCallsInRecents", c.includesCallsInRecents}};
}

// A missing handle or caller name is recorded as JSON null, so the keys are the same for every
// update. A name that is present but empty is recorded as "", distinct from null.
Value updateJson(const CallUpdate& u) {
  Value handle = nullptr;
  if (u.remoteHandle) {
    handle = {{"type", static_cast<int>(u.remoteHandle->type)}, {"value", u.remoteHandle->value}};
  }
  return {{"remoteHandle", handle},
          {"localizedCallerName", u.localizedCallerName ? Value(*u.localizedCallerName) : Value()},
          {"hasVideo", u.hasVideo},
          {"supportsHolding", u.supportsHolding},
          {"supportsDTMF", u.supportsDTMF},
          {"supportsGrouping", u.supportsGrouping},
          {"supportsUngrouping", u.supportsUngrouping}};
}

// One template serves both answer and end requests. kind_ is stored as a bare pointer, so it must
// point to text that outlives the action; the callers here pass string literals.
template <typename Base>
class SimCallAction final : public Base {
 public:
  SimCallAction(CallRecorder& recorder, const char* kind, const Uuid& uuid)
      : recorder_(recorder), kind_(kind), uuid_(uuid) {}
  Uuid callUUID() const override { return uuid_; }
  void fulfill() override {
    // Repeated calls are recorded separately, while the flag tells no more than that at least one
    // was made.
    recorder_.record("provider", "fulfill", {kind_, uuid_.uuidString()});
    fulfilled_ = true;
  }
  bool fulfilled() const { return fulfilled_; }

 private:
  CallRecorder& recorder_;
  const char* kind_;
  Uuid uuid_;
  bool fulfilled_ = false;
};

}  // namespace

class SimCallProvider final : public CallProvider {
 public:
  explicit SimCallProvider(SimCallProviderFactory& factory) : factory_(factory) {}

  void setDelegate(std::weak_ptr<CallProviderDelegate> delegate, MainLoop& queue) override {
    std::lock_guard lock(mutex_);
    delegate_ = std::move(delegate);
    queue_ = &queue;
  }

  void reportNewIncomingCall(const Uuid& uuid, const CallUpdate& update,
                             std::function<void(Failure)> completion) override {
    factory_.recorder_.record("provider", "reportNewIncomingCall",
                              {uuid.uuidString(), updateJson(update)});
    Failure failure;
    {
      // Factory state is changed under the factory's mutex, not the provider's, since the counters
      // are shared by its providers. A refused report still counts in reports_ and becomes
      // lastReported_. The exchange disarms the failure as it is read, so one failNextReport()
      // refuses one report.
      std::lock_guard lock(factory_.mutex_);
      ++factory_.reports_;
      factory_.lastReported_ = uuid;
      if (factory_.failNext_) failure = simError(*std::exchange(factory_.failNext_, std::nullopt));
    }
    // The result is captured by value because the completion runs later on the queue, after this
    // call's locals may be gone.
    factory_.postCompletion([completion = std::move(completion), failure] {
      if (completion) completion(failure);
    });
  }

  void reportCallEnded(const Uuid& uuid, CallEndedReason reason) override {
    factory_.recorder_.record("provider", "reportCallEnded",
                              {uuid.uuidString(), static_cast<int>(reason)});
  }

  void reportMissedCall(const Uuid& uuid, const CallUpdate& update) override {
    factory_.recorder_.record("provider", "reportMissedCall",
                              {uuid.uuidString(), updateJson(update)});
  }

  // As the person answering on the double's call screen: the request reaches the delegate on
  // its queue, as every request does.
  void answerCall(const Uuid& uuid) override {
    factory_.recorder_.record("provider", "answerCall", {uuid.uuidString()});
    MainLoop* queue = nullptr;
    {
      // The pointer is copied out so that dispatchAsync runs without the lock. It is null until
      // setDelegate() has been called, and the request is then recorded but goes no further.
      std::lock_guard lock(mutex_);
      queue = queue_;
    }
    if (queue == nullptr) return;
    // The task holds the factory by reference, so the factory must still exist when the loop runs
    // it. The provider is looked up at that moment, not now.
    queue->dispatchAsync([&factory = factory_, uuid] { factory.answer(uuid); });
  }

  std::shared_ptr<CallProviderDelegate> delegate() const {
    std::lock_guard lock(mutex_);
    return delegate_.lock();
  }

 private:
  SimCallProviderFactory& factory_;
  mutable std::mutex mutex_;
  std::weak_ptr<CallProviderDelegate> delegate_;
  MainLoop* queue_ = nullptr;
};

SimCallProviderFactory::SimCallProviderFactory(CallRecorder& recorder)
    : recorder_(recorder), completions_(std::make_unique<base::CallQueue>()) {}

// Defined here because destroying the unique_ptr needs the complete CallQueue type, which the
// header just declares. completions_ is the last member and so is destroyed first, while the state
// its remaining tasks may use still exists.
SimCallProviderFactory::~SimCallProviderFactory() = default;

std::shared_ptr<CallProvider> SimCallProviderFactory::initWithConfiguration(
    const ProviderConfiguration& configuration) {
  // Spelled out: clang reads a braced list of one JSON value as a copy of it, not as an array.
  recorder_.record("provider", "init", Value::array({configurationJson(configuration)}));
  auto provider = std::make_shared<SimCallProvider>(*this);
  std::lock_guard lock(mutex_);
  // Same rule as for registries: the newest provider takes over the deliveries, and the weak
  // reference leaves its lifetime to the caller.
  current_ = provider;
  ++created_;
  return provider;
}

std::shared_ptr<SimCallProvider> SimCallProviderFactory::current() const {
  std::lock_guard lock(mutex_);
  return current_.lock();
}

void SimCallProviderFactory::postCompletion(std::function<void()> task) {
  completions_->async(std::move(task));
}

void SimCallProviderFactory::failNextReport(std::string description) {
  std::lock_guard lock(mutex_);
  failNext_ = std::move(description);
}

// The two shared_ptrs keep provider and delegate alive until deliver returns, and no factory or
// provider lock is held while it runs. True means the delegate was called, not that it accepted
// the request.
bool SimCallProviderFactory::toDelegate(
    const std::function<void(SimCallProvider&, CallProviderDelegate&)>& deliver) {
  auto provider = current();
  auto delegate = provider ? provider->delegate() : nullptr;
  if (!delegate) return false;
  deliver(*provider, *delegate);
  return true;
}

SimCallProviderFactory::Delivery SimCallProviderFactory::answer(const Uuid& uuid) {
  bool fulfilled = false;
  const bool delivered = toDelegate([&](SimCallProvider& provider, CallProviderDelegate& delegate) {
    // The action lives on the stack for this one callback, so the delegate must not keep a
    // reference to it. The flag is read as soon as the callback returns, so fulfilment has to
    // happen inside it.
    SimCallAction<AnswerCallAction> action(recorder_, "answer", uuid);
    delegate.performAnswerCallAction(provider, action);
    fulfilled = action.fulfilled();
  });
  // Without a delegate this is {false, false}; a delegate that returns without fulfilling gives
  // {true, false}.
  return {delivered, fulfilled};
}

SimCallProviderFactory::Delivery SimCallProviderFactory::end(const Uuid& uuid) {
  bool fulfilled = false;
  // Follows answer() step for step, with an "end" action, so the delegate must fulfil before it
  // returns here too.
  const bool delivered = toDelegate([&](SimCallProvider& provider, CallProviderDelegate& delegate) {
    SimCallAction<EndCallAction> action(recorder_, "end", uuid);
    delegate.performEndCallAction(provider, action);
    fulfilled = action.fulfilled();
  });
  return {delivered, fulfilled};
}

bool SimCallProviderFactory::activateAudio() {
  // Audio notices and reset carry no action to fulfil, so the result tells just whether a delegate
  // was there to receive them.
  return toDelegate([](SimCallProvider& provider, CallProviderDelegate& delegate) {
    delegate.didActivateAudioSession(provider);
  });
}

bool SimCallProviderFactory::deactivateAudio() {
  return toDelegate([](SimCallProvider& provider, CallProviderDelegate& delegate) {
    delegate.didDeactivateAudioSession(provider);
  });
}

bool SimCallProviderFactory::reset() {
  return toDelegate([](SimCallProvider& provider, CallProviderDelegate& delegate) {
    delegate.providerDidReset(provider);
  });
}

void SimCallProviderFactory::waitIdle() {
  // Taking no factory lock here matters: a queued completion may itself need mutex_, for instance
  // by making another report, and would block for as long as the waiter held it.
  completions_->waitIdle();
}

std::size_t SimCallProviderFactory::providersCreated() const {
  std::lock_guard lock(mutex_);
  return created_;
}

std::uint64_t SimCallProviderFactory::reportsMade() const {
  std::lock_guard lock(mutex_);
  return reports_;
}

std::optional<Uuid> SimCallProviderFactory::lastReported() const {
  std::lock_guard lock(mutex_);
  // Empty until the first incoming-call report; missed-call and ended reports do not change it.
  return lastReported_;
}

}  // namespace platform::sim
