#pragma once
// The application's push side in-process, as the window wires it: the call monitor over the real
// push registry on a given bus, with the recording call provider, on a main loop thread of its
// own. Tests and the push benchmark ring it through a distributor.
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "BrevoraRtcPlugin/CallMonitor.h"
#include "platform/KeyValueStore.h"
#include "platform/linux/UnifiedPush.h"
#include "platform/sim/SimAudio.h"
#include "platform/sim/SimMonitor.h"
#include "tests/contract/ContractSupport.h"

namespace brevora::test {

class PushApp {
 public:
  explicit PushApp(const std::string& busAddress);
  ~PushApp();
  PushApp(const PushApp&) = delete;
  PushApp& operator=(const PushApp&) = delete;

  CallMonitor& monitor() { return *monitor_; }
  platform::linux_push::UnifiedPushRegistryFactory& registries() { return *registries_; }
  // The bus name distributors reach it at.
  const std::string& serviceName() const { return serviceName_; }
  // Starts monitoring and answers the endpoint the distributor gave (the "pushKitToken" event's
  // token, decoded), or none when it gave none in time.
  std::optional<std::string> startAndWaitForEndpoint();
  // Every call reported to the call screen so far: {uuid, update}.
  std::vector<nlohmann::json> reports() const;
  bool waitForReports(std::size_t count);
  // Told on the main loop as each call is reported, before the report's completion.
  void onReport(std::function<void()> hook);
  std::vector<nlohmann::json> events(const std::string& name) const;

 private:
  class ObservedProviders;

  std::string serviceName_;
  platform::InMemoryKeyValueStore store_;
  platform::sim::CallRecorder recorder_;
  platform::sim::SimDeviceLog log_{recorder_};
  std::unique_ptr<ObservedProviders> providers_;
  contract::LoopThread main_;
  std::unique_ptr<platform::linux_push::UnifiedPushRegistryFactory> registries_;
  std::shared_ptr<CallMonitor> monitor_;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::pair<std::string, nlohmann::json>> events_;
};

}  // namespace brevora::test
