// The push registry over UnifiedPush, on a private bus with a distributor the driver plays: the
// credentials are endpoints, the invalidation is Unregistered, and the platform hears of a handled
// push when its Message is answered. Once with a distributor that offers both versions of the
// protocol and once with one that offers only the first.
#include <atomic>

#include "platform/linux/UnifiedPush.h"
#include "platform/sim/SimAudio.h"
#include "tests/contract/PushRegistryContract.h"
#include "tests/support/glib/FakeDistributor.h"

namespace brevora::contract {
namespace {

namespace up = platform::linux_push;

class UnifiedPushDriver final : public PushRegistryDriver {
 public:
  explicit UnifiedPushDriver(bool versionOneOnly) : distributor_(bus_, versionOneOnly) {}

  platform::PushRegistryFactory& factory() override { return *registries_; }
  std::vector<std::uint8_t> sendCredentials(const std::vector<std::uint8_t>& token,
                                            const std::string&) override {
    const std::string endpoint = "https://push.example/" + hexOf(token);
    // The distributor sends only to a registration it has been asked for and answered.
    registries_->waitUntilSettled();
    distributor_.sendEndpoint(endpoint);
    return {endpoint.begin(), endpoint.end()};
  }
  void sendInvalidation(const std::string&) override {
    registries_->waitUntilSettled();
    distributor_.sendUnregistered();
  }
  void sendPush(const nlohmann::json& payload, const std::string&,
                std::function<void()> acknowledged) override {
    registries_->waitUntilSettled();
    const std::string text = payload.dump();
    distributor_.sendMessage({text.begin(), text.end()},
                             [acknowledged = std::move(acknowledged)](bool answered) {
                               if (answered) acknowledged();
                             });
  }
  void settle() override { distributor_.fence(); }

 private:
  test::PrivateBus bus_;
  test::FakeDistributor distributor_;
  platform::InMemoryKeyValueStore store_;
  platform::sim::CallRecorder recorder_;
  platform::sim::SimDeviceLog log_{recorder_};
  std::unique_ptr<up::UnifiedPushRegistryFactory> registries_ =
      std::make_unique<up::UnifiedPushRegistryFactory>(
          up::UnifiedPushConnector::open(bus_.address(), ""), store_, log_);
};

INSTANTIATE_TEST_SUITE_P(
    GLib, PushRegistryContract,
    testing::Values(PushRegistryImplementation{"UnifiedPush",
                                               [](platform::MainLoop&) {
                                                 return std::make_unique<UnifiedPushDriver>(false);
                                               }},
                    PushRegistryImplementation{"UnifiedPushVersion1",
                                               [](platform::MainLoop&) {
                                                 return std::make_unique<UnifiedPushDriver>(true);
                                               }}),
    ImplementationName());

}  // namespace
}  // namespace brevora::contract
