// The push registry's recording double and its stand-in for machines without one.
#include "platform/sim/SimMonitor.h"
#include "platform/unavailable/UnavailableServices.h"
#include "tests/contract/PushRegistryContract.h"

namespace brevora::contract {
namespace {

// The platform side of the recording double is the main thread (sim commands run there), so
// the driver sends from the loop the registries were made for.
class SimPushRegistryDriver final : public PushRegistryDriver {
 public:
  // Keeps only a reference, so the loop has to outlive the driver. The fixture ensures this by
  // declaring its loop thread before driver_.
  explicit SimPushRegistryDriver(platform::MainLoop& main) : main_(main) {}

  platform::PushRegistryFactory& factory() override { return registries_; }
  std::vector<std::uint8_t> sendCredentials(const std::vector<std::uint8_t>& token,
                                            const std::string& type) override {
    // The arguments are copied because the task runs after this call has returned. It also uses
    // this driver, which is why TearDown() fences the loop before it resets the driver. The bytes
    // are handed over unchanged, so the token itself is the answer.
    main_.dispatchAsync([this, token, type] { registries_.deliverCredentials(token, type); });
    return token;
  }
  void sendInvalidation(const std::string& type) override {
    main_.dispatchAsync([this, type] { registries_.deliverInvalidation(type); });
  }
  void sendPush(const nlohmann::json& payload, const std::string& type,
                std::function<void()> acknowledged) override {
    main_.dispatchAsync([this, payload, type, acknowledged = std::move(acknowledged)] {
      registries_.deliverIncomingPush(payload, type, acknowledged);
    });
  }
  // Everything sent is waiting as a task on this loop, so draining it is enough.
  void settle() override { drain(main_); }

 private:
  platform::MainLoop& main_;
  platform::sim::CallRecorder recorder_;
  // Built from recorder_, so it has to stay declared after it.
  platform::sim::SimPushRegistryFactory registries_{recorder_};
};

class UnavailablePushRegistryDriver final : public PushRegistryDriver {
 public:
  explicit UnavailablePushRegistryDriver(platform::MainLoop&) {}

  platform::PushRegistryFactory& factory() override { return registries_; }
  // Having a reason here makes each case that begins with SKIP_WITHOUT_DELIVERIES skip. Only
  // TheDelegateIsHeldWeakly goes on to test this implementation.
  std::optional<std::string> cannotDeliver() const override {
    return "the stand-in has no platform side: nothing can reach its registries";
  }
  std::vector<std::uint8_t> sendCredentials(const std::vector<std::uint8_t>& token,
                                            const std::string&) override {
    return token;
  }
  void sendInvalidation(const std::string&) override {}
  void sendPush(const nlohmann::json&, const std::string&, std::function<void()>) override {}
  void settle() override {}

 private:
  platform::unavailable::PushRegistryFactoryUnavailable registries_;
};

// Runs the whole suite once per entry. SetUp() calls the entry's function with the fixture's loop,
// so each case gets a new driver.
INSTANTIATE_TEST_SUITE_P(
    Platform, PushRegistryContract,
    testing::Values(
        PushRegistryImplementation{
            "Sim",
            [](platform::MainLoop& main) { return std::make_unique<SimPushRegistryDriver>(main); }},
        PushRegistryImplementation{"Unavailable",
                                   [](platform::MainLoop& main) {
                                     return std::make_unique<UnavailablePushRegistryDriver>(main);
                                   }}),
    ImplementationName());

}  // namespace
}  // namespace brevora::contract
