#pragma once
// Recording doubles of the push registry and the call provider. Deliveries run on the calling
// thread, which is the main one (sim commands run there); report completions run on a platform
// thread of the provider factory's own.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/CallProvider.h"
#include "platform/PushRegistry.h"
#include "platform/sim/CallRecorder.h"

namespace base {
class CallQueue;
}

namespace platform::sim {

class SimPushRegistry;

class SimPushRegistryFactory final : public PushRegistryFactory {
 public:
  explicit SimPushRegistryFactory(CallRecorder& recorder) : recorder_(recorder) {}

  std::shared_ptr<PushRegistry> initWithQueue(MainLoop& queue) override;

  // Each goes to the newest registry still alive with a delegate and some push type desired;
  // false when there is none. The type is not filtered otherwise, so a test can send what a
  // platform might.
  bool deliverCredentials(const std::vector<std::uint8_t>& token,
                          const std::string& type = kPushTypeVoIP);
  bool deliverInvalidation(const std::string& type = kPushTypeVoIP);
  // `completion` runs on the first run of the push's completion handler, on whichever thread
  // runs it; later runs are only counted.
  bool deliverIncomingPush(const nlohmann::json& payload, const std::string& type,
                           std::function<void()> completion);

  std::size_t registriesCreated() const;
  bool hasLiveRegistry() const;
  // The types the live registry asked for; empty without one.
  std::set<std::string> desiredPushTypes() const;
  // Runs of a push completion handler beyond its first: always 0 for a sound delegate.
  std::uint64_t extraCompletionRuns() const;

 private:
  friend class SimPushRegistry;
  std::shared_ptr<SimPushRegistry> current() const;

  CallRecorder& recorder_;
  mutable std::mutex mutex_;
  std::weak_ptr<SimPushRegistry> current_;
  std::size_t created_ = 0;
  std::shared_ptr<std::atomic<std::uint64_t>> extraRuns_ =
      std::make_shared<std::atomic<std::uint64_t>>(0);
};

class SimCallProvider;

class SimCallProviderFactory final : public CallProviderFactory {
 public:
  explicit SimCallProviderFactory(CallRecorder& recorder);
  ~SimCallProviderFactory() override;  // runs the completions still queued

  std::shared_ptr<CallProvider> initWithConfiguration(
      const ProviderConfiguration& configuration) override;

  // The next incoming-call report is refused with this localized description.
  void failNextReport(std::string description);

  // Requests and audio notices of the call screen, to the newest provider still alive with a
  // delegate; false when there is none. Answer and end tell whether the request was fulfilled.
  struct Delivery {
    bool delivered = false;
    bool fulfilled = false;
  };
  Delivery answer(const Uuid& uuid);
  Delivery end(const Uuid& uuid);
  bool activateAudio();
  bool deactivateAudio();
  bool reset();

  // Returns once every report completion posted so far has run. Not from a completion.
  void waitIdle();

  std::size_t providersCreated() const;
  std::uint64_t reportsMade() const;
  std::optional<Uuid> lastReported() const;

 private:
  friend class SimCallProvider;
  std::shared_ptr<SimCallProvider> current() const;
  // Runs `deliver` with the current provider and its delegate; false when there is none.
  bool toDelegate(const std::function<void(SimCallProvider&, CallProviderDelegate&)>& deliver);
  void postCompletion(std::function<void()> task);

  CallRecorder& recorder_;
  mutable std::mutex mutex_;
  std::weak_ptr<SimCallProvider> current_;
  std::optional<std::string> failNext_;
  std::size_t created_ = 0;
  std::uint64_t reports_ = 0;
  std::optional<Uuid> lastReported_;
  std::unique_ptr<base::CallQueue> completions_;  // the platform's completion thread
};

}  // namespace platform::sim
