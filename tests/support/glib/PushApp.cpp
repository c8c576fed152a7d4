/*
 * Builds a call monitor over the UnifiedPush registry of a given bus and lets a test watch what
 * comes out. Monitor events go through a handler into events_, guarded by mutex_, and wake
 * startAndWaitForEndpoint. Incoming call reports take another path: a wrapping provider runs the
 * test's hook, then passes the report to the recording provider, and reports() reads them back
 * from the recorder. The destructor detaches the handler before it takes the parts down.
 */
#include "tests/support/glib/PushApp.h"

#include <chrono>
#include <stdexcept>

namespace brevora::test {

namespace up = platform::linux_push;

// The recording provider, with a hook as each report comes in.
class PushApp::ObservedProviders final : public platform::CallProviderFactory {
 public:
  explicit ObservedProviders(platform::sim::CallRecorder& recorder) : inner_(recorder) {}

  std::shared_ptr<platform::CallProvider> initWithConfiguration(
      const platform::ProviderConfiguration& configuration) override {
    // The provider keeps a reference to this factory and looks the hook up at each report, so a
    // hook set later also reaches providers made earlier. The factory must outlive them.
    return std::make_shared<Observed>(inner_.initWithConfiguration(configuration), *this);
  }
  void setHook(std::function<void()> hook) {
    std::lock_guard lock(mutex_);
    // Puts in a new function object instead of assigning to the old one, which a report may be
    // running at that moment.
    hook_ = std::make_shared<std::function<void()>>(std::move(hook));
  }
  platform::sim::SimCallProviderFactory& inner() { return inner_; }

 private:
  class Observed final : public platform::CallProvider {
   public:
    Observed(std::shared_ptr<platform::CallProvider> inner, ObservedProviders& owner)
        : inner_(std::move(inner)), owner_(owner) {}
    void setDelegate(std::weak_ptr<platform::CallProviderDelegate> delegate,
                     platform::MainLoop& queue) override {
      inner_->setDelegate(std::move(delegate), queue);
    }
    void reportNewIncomingCall(const platform::Uuid& uuid, const platform::CallUpdate& update,
                               std::function<void(platform::Failure)> completion) override {
      std::shared_ptr<std::function<void()>> hook;
      {
        // Only the pointer is copied under the lock. The hook runs without it, so it may call
        // setHook itself without deadlocking.
        std::lock_guard lock(owner_.mutex_);
        hook = owner_.hook_;
      }
      // Both checks are needed: the pointer is null until setHook is called, and setHook({})
      // stores a pointer to an empty function.
      if (hook && *hook) (*hook)();
      inner_->reportNewIncomingCall(uuid, update, std::move(completion));
    }
    void reportCallEnded(const platform::Uuid& uuid, platform::CallEndedReason reason) override {
      inner_->reportCallEnded(uuid, reason);
    }
    void reportMissedCall(const platform::Uuid& uuid, const platform::CallUpdate& update) override {
      inner_->reportMissedCall(uuid, update);
    }
    void answerCall(const platform::Uuid& uuid) override { inner_->answerCall(uuid); }

   private:
    const std::shared_ptr<platform::CallProvider> inner_;
    ObservedProviders& owner_;
  };

  platform::sim::SimCallProviderFactory inner_;
  std::mutex mutex_;
  std::shared_ptr<std::function<void()>> hook_;
};

PushApp::PushApp(const std::string& busAddress)
    : providers_(std::make_unique<ObservedProviders>(recorder_)) {
  std::string why;
  auto connector = up::UnifiedPushConnector::open(busAddress, "", &why);
  if (!connector) throw std::runtime_error(why);
  serviceName_ = connector->serviceName();
  registries_ = std::make_unique<up::UnifiedPushRegistryFactory>(connector, store_, log_);
  monitor_ =
      CallMonitor::create(MonitorServices{store_, *registries_, *providers_, main_.loop(), log_});
  monitor_->setEventHandler([this](const std::string& name, const nlohmann::json& payload) {
    std::lock_guard lock(mutex_);
    events_.emplace_back(name, payload);
    changed_.notify_all();
  });
}

PushApp::~PushApp() {
  // The handler captures this, so it goes before anything it uses.
  monitor_->setEventHandler({});
  main_.fence();
  providers_->inner().waitIdle();
  // The monitor was given the registries, so it is released before them.
  monitor_.reset();
  registries_.reset();
}

std::optional<std::string> PushApp::startAndWaitForEndpoint() {
  // Called without the lock, because the event handler takes the same mutex.
  monitor_->start();
  std::unique_lock lock(mutex_);
  std::string token;
  // The predicate scans the stored events from the start, so a token that arrived before the wait
  // began still counts. With several token events the last one wins.
  const bool got = changed_.wait_for(lock, contract::kDeadline, [&] {
    for (const auto& [name, payload] : events_) {
      if (name == "pushKitToken") token = payload["token"].get<std::string>();
    }
    return !token.empty();
  });
  if (!got) return std::nullopt;
  std::string endpoint;
  // The token is the endpoint in hex, two digits a character: "68747470" gives 0x68, 0x74, 0x74,
  // 0x70, which is "http". An odd last digit is ignored, and std::stoi throws if a pair does not
  // start with a hex digit.
  for (std::size_t i = 0; i + 1 < token.size(); i += 2) {
    endpoint += static_cast<char>(std::stoi(token.substr(i, 2), nullptr, 16));
  }
  return endpoint;
}

std::vector<nlohmann::json> PushApp::reports() const {
  std::vector<nlohmann::json> out;
  for (const auto& entry : recorder_.of("provider", "reportNewIncomingCall")) {
    out.push_back(entry["args"]);
  }
  return out;
}

bool PushApp::waitForReports(std::size_t count) {
  // Reports go to the recorder and do not signal changed_, so this checks repeatedly.
  return contract::eventually([&] { return reports().size() >= count; });
}

void PushApp::onReport(std::function<void()> hook) {
  providers_->setHook(std::move(hook));
}

std::vector<nlohmann::json> PushApp::events(const std::string& name) const {
  std::lock_guard lock(mutex_);
  std::vector<nlohmann::json> out;
  for (const auto& [n, payload] : events_) {
    if (n == name) out.push_back(payload);
  }
  return out;
}

}  // namespace brevora::test
