#pragma once
// The push registry's contract suite and the driver each implementation supplies. The rules are
// in PushRegistryContractTest.cpp; the drivers and their instantiations live in files of their
// own, so that a driver needing GLib is built only into the binary that runs without
// ThreadSanitizer.
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/PushRegistry.h"
#include "tests/contract/ContractSupport.h"

namespace brevora::contract {

// Builds registries and plays the platform's side of them.
class PushRegistryDriver {
 public:
  virtual ~PushRegistryDriver() = default;
  virtual platform::PushRegistryFactory& factory() = 0;
  // Why the platform side cannot be played, for implementations that never deliver.
  virtual std::optional<std::string> cannotDeliver() const { return std::nullopt; }
  // What the platform sends to the newest registry, from wherever the platform sends it; the
  // platform has nothing to send to a registry that never asked for pushes. Credentials made
  // from `token` answer the bytes the delegate is to get (a platform may carry them as text).
  virtual std::vector<std::uint8_t> sendCredentials(const std::vector<std::uint8_t>& token,
                                                    const std::string& type) = 0;
  virtual void sendInvalidation(const std::string& type) = 0;
  // `acknowledged` runs each time the registry tells the platform that the push was handled.
  virtual void sendPush(const nlohmann::json& payload, const std::string& type,
                        std::function<void()> acknowledged) = 0;
  // Returns once everything sent so far has reached the registry, which has delivered or
  // dropped it (posting to the loop, where the caller then fences).
  virtual void settle() = 0;
};

using PushRegistryImplementation = Implementation<PushRegistryDriver, platform::MainLoop&>;

// What reached a delegate; outlives it, so a delivery to a delegate that is gone would show.
struct Deliveries {
  std::mutex mutex;
  std::vector<std::string> calls;
  std::vector<std::function<void()>> completions;  // kept by the delegate when it does not run them
  int offLoopThread = 0;

  std::size_t size() {
    std::lock_guard lock(mutex);
    return calls.size();
  }
  std::vector<std::string> snapshot() {
    std::lock_guard lock(mutex);
    return calls;
  }
};

std::string hexOf(const std::vector<std::uint8_t>& bytes);

class RecordingDelegate final : public platform::PushRegistryDelegate {
 public:
  RecordingDelegate(std::shared_ptr<Deliveries> record, const LoopThread& main,
                    bool completesAtOnce)
      : record_(std::move(record)), main_(main), completesAtOnce_(completesAtOnce) {}

  void didUpdatePushCredentials(platform::PushRegistry&, const std::vector<std::uint8_t>& token,
                                const std::string& type) override;
  void didInvalidatePushTokenForType(platform::PushRegistry&, const std::string& type) override;
  void didReceiveIncomingPush(platform::PushRegistry&, const nlohmann::json& payload,
                              const std::string& type, std::function<void()> completion) override;

 private:
  void add(std::string call);

  const std::shared_ptr<Deliveries> record_;
  const LoopThread& main_;
  const bool completesAtOnce_;
};

class PushRegistryContract : public testing::TestWithParam<PushRegistryImplementation> {
 protected:
  void SetUp() override { driver_ = GetParam().make(main_.loop()); }
  void TearDown() override {
    main_.fence();  // nothing the driver posted is left to run after it
    driver_.reset();
  }

  std::shared_ptr<platform::PushRegistry> registry() {
    return driver_->factory().initWithQueue(main_.loop());
  }
  std::shared_ptr<RecordingDelegate> delegate(bool completesAtOnce = true) {
    return std::make_shared<RecordingDelegate>(record_, main_, completesAtOnce);
  }
  // Everything sent so far has been delivered or dropped, and what the registry posted has run.
  void settle() {
    driver_->settle();
    main_.fence();
  }
  // Credentials, a push and an invalidation, in the order a platform can send them; answers
  // the credentials as the delegate records them.
  std::string sendAll();

  std::shared_ptr<Deliveries> record_ = std::make_shared<Deliveries>();
  LoopThread main_;
  std::unique_ptr<PushRegistryDriver> driver_;
};

}  // namespace brevora::contract
