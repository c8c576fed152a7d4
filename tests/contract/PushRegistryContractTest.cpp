// What every push registry keeps: deliveries reach the delegate on the thread of the loop the
// registry was made for, only while push types are desired and the registry lives; the delegate
// is held weakly and once gone gets nothing; a push's completion reaches the platform exactly
// once however the delegate runs it.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <future>
#include <optional>
#include <string>
#include <vector>

#include "platform/PushRegistry.h"
#include "platform/sim/SimMonitor.h"
#include "platform/unavailable/UnavailableServices.h"
#include "tests/contract/ContractSupport.h"

namespace brevora::contract {
namespace {

using platform::PushRegistry;
using platform::PushRegistryDelegate;

// Builds registries and plays the platform's side of them.
class PushRegistryDriver {
 public:
  virtual ~PushRegistryDriver() = default;
  virtual platform::PushRegistryFactory& factory() = 0;
  // Why the platform side cannot be played, for implementations that never deliver.
  virtual std::optional<std::string> cannotDeliver() const { return std::nullopt; }
  // What the platform sends to the newest registry, from wherever the platform sends it.
  virtual void sendCredentials(const std::vector<std::uint8_t>& token, const std::string& type) = 0;
  virtual void sendInvalidation(const std::string& type) = 0;
  // `acknowledged` runs each time the registry tells the platform that the push was handled.
  virtual void sendPush(const nlohmann::json& payload, const std::string& type,
                        std::function<void()> acknowledged) = 0;
  // Returns once everything sent so far has reached the registry, which has delivered or
  // dropped it (posting to the loop, where the caller then fences).
  virtual void settle() = 0;
};

// The platform side of the recording double is the main thread (sim commands run there), so
// the driver sends from the loop the registries were made for.
class SimPushRegistryDriver final : public PushRegistryDriver {
 public:
  explicit SimPushRegistryDriver(platform::MainLoop& main) : main_(main) {}

  platform::PushRegistryFactory& factory() override { return registries_; }
  void sendCredentials(const std::vector<std::uint8_t>& token, const std::string& type) override {
    main_.dispatchAsync([this, token, type] { registries_.deliverCredentials(token, type); });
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
  void settle() override { drain(main_); }

 private:
  platform::MainLoop& main_;
  platform::sim::CallRecorder recorder_;
  platform::sim::SimPushRegistryFactory registries_{recorder_};
};

class UnavailablePushRegistryDriver final : public PushRegistryDriver {
 public:
  explicit UnavailablePushRegistryDriver(platform::MainLoop&) {}

  platform::PushRegistryFactory& factory() override { return registries_; }
  std::optional<std::string> cannotDeliver() const override {
    return "the stand-in has no platform side: nothing can reach its registries";
  }
  void sendCredentials(const std::vector<std::uint8_t>&, const std::string&) override {}
  void sendInvalidation(const std::string&) override {}
  void sendPush(const nlohmann::json&, const std::string&, std::function<void()>) override {}
  void settle() override {}

 private:
  platform::unavailable::PushRegistryFactoryUnavailable registries_;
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

class RecordingDelegate final : public PushRegistryDelegate {
 public:
  RecordingDelegate(std::shared_ptr<Deliveries> record, const LoopThread& main,
                    bool completesAtOnce)
      : record_(std::move(record)), main_(main), completesAtOnce_(completesAtOnce) {}

  void didUpdatePushCredentials(PushRegistry&, const std::vector<std::uint8_t>& token,
                                const std::string& type) override {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string hex;
    for (auto byte : token) {
      hex += kDigits[byte >> 4];
      hex += kDigits[byte & 15];
    }
    add("credentials " + hex + " " + type);
  }
  void didInvalidatePushTokenForType(PushRegistry&, const std::string& type) override {
    add("invalidated " + type);
  }
  void didReceiveIncomingPush(PushRegistry&, const nlohmann::json& payload, const std::string& type,
                              std::function<void()> completion) override {
    add("push " + payload.dump() + " " + type);
    if (completesAtOnce_) {
      completion();
    } else {
      std::lock_guard lock(record_->mutex);
      record_->completions.push_back(std::move(completion));
    }
  }

 private:
  void add(std::string call) {
    const bool onLoop = main_.isCurrent();
    std::lock_guard lock(record_->mutex);
    record_->calls.push_back(std::move(call));
    if (!onLoop) ++record_->offLoopThread;
  }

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

  std::shared_ptr<PushRegistry> registry() {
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
  void sendAll() {
    driver_->sendCredentials({0x0A, 0xFF}, platform::kPushTypeVoIP);
    driver_->sendInvalidation(platform::kPushTypeVoIP);
    driver_->sendPush({{"callId", "c1"}}, platform::kPushTypeVoIP, [] {});
  }

  std::shared_ptr<Deliveries> record_ = std::make_shared<Deliveries>();
  LoopThread main_;
  std::unique_ptr<PushRegistryDriver> driver_;
};

// Every case that needs deliveries starts with this.
#define SKIP_WITHOUT_DELIVERIES() \
  if (auto why = driver_->cannotDeliver()) GTEST_SKIP() << *why

TEST_P(PushRegistryContract, DeliveriesReachTheDelegateOnTheLoopThread) {
  SKIP_WITHOUT_DELIVERIES();
  auto registry = this->registry();
  auto delegate = this->delegate();
  registry->setDelegate(delegate);
  registry->setDesiredPushTypes({platform::kPushTypeVoIP});

  sendAll();
  ASSERT_TRUE(eventually([&] { return record_->size() >= 3; }));
  settle();
  EXPECT_THAT(record_->snapshot(),
              testing::UnorderedElementsAre("credentials 0aff voip", "invalidated voip",
                                            R"(push {"callId":"c1"} voip)"));
  EXPECT_EQ(record_->offLoopThread, 0);
}

TEST_P(PushRegistryContract, APushCompletionReachesThePlatformExactlyOnce) {
  SKIP_WITHOUT_DELIVERIES();
  enum class How { InsideTheCallback, LaterFromAnotherThread, TwiceFromTwoThreads, AfterRelease };
  const std::pair<How, const char*> cases[] = {
      {How::InsideTheCallback, "run inside the callback"},
      {How::LaterFromAnotherThread, "run later, from another thread"},
      {How::TwiceFromTwoThreads, "run twice, from two threads at once"},
      {How::AfterRelease, "run after the registry was released"},
  };
  for (const auto& [how, name] : cases) {
    SCOPED_TRACE(name);
    auto registry = this->registry();
    auto delegate = this->delegate(how == How::InsideTheCallback);
    registry->setDelegate(delegate);
    registry->setDesiredPushTypes({platform::kPushTypeVoIP});
    auto acknowledged = std::make_shared<std::atomic<int>>(0);
    driver_->sendPush({{"callId", name}}, platform::kPushTypeVoIP,
                      [acknowledged] { ++*acknowledged; });

    if (how == How::InsideTheCallback) {
      ASSERT_TRUE(eventually([&] { return *acknowledged >= 1; }));
    } else {
      std::function<void()> completion;
      ASSERT_TRUE(eventually([&] {
        std::lock_guard lock(record_->mutex);
        if (record_->completions.empty()) return false;
        completion = std::move(record_->completions.back());
        record_->completions.clear();
        return true;
      }));
      if (how == How::AfterRelease) registry.reset();
      std::vector<Joining> runners;
      const int runs = how == How::TwiceFromTwoThreads ? 2 : 1;
      for (int i = 0; i < runs; ++i) runners.emplace_back(std::thread(completion));
    }
    if (registry) {
      settle();
      EXPECT_EQ(*acknowledged, 1);
    } else {
      // Released: the platform may never hear of it, but never twice.
      settle();
      EXPECT_LE(*acknowledged, 1);
    }
  }
  EXPECT_EQ(record_->offLoopThread, 0);
}

TEST_P(PushRegistryContract, ManyPushesAtOnceAreEachAcknowledgedOnce) {
  SKIP_WITHOUT_DELIVERIES();
  auto registry = this->registry();
  auto delegate = this->delegate(false);
  registry->setDelegate(delegate);
  registry->setDesiredPushTypes({platform::kPushTypeVoIP});
  constexpr int kSenders = 4;
  constexpr int kEach = 50;
  auto acknowledged = std::make_shared<std::vector<std::atomic<int>>>(kSenders * kEach);
  {
    std::vector<Joining> senders;
    for (int s = 0; s < kSenders; ++s) {
      senders.emplace_back(std::thread([&, s] {
        for (int i = 0; i < kEach; ++i) {
          const int id = s * kEach + i;
          driver_->sendPush({{"callId", id}}, platform::kPushTypeVoIP,
                            [acknowledged, id] { ++(*acknowledged)[id]; });
        }
      }));
    }
    // The delegate hands its completions to threads of its own, as they come.
    std::vector<Joining> completers;
    int handed = 0;
    ASSERT_TRUE(eventually([&] {
      std::vector<std::function<void()>> batch;
      {
        std::lock_guard lock(record_->mutex);
        batch.swap(record_->completions);
      }
      for (auto& completion : batch) completers.emplace_back(std::thread(std::move(completion)));
      handed += static_cast<int>(batch.size());
      return handed == kSenders * kEach;
    }));
  }
  settle();
  for (int id = 0; id < kSenders * kEach; ++id) {
    ASSERT_EQ((*acknowledged)[id], 1) << "push " << id;
  }
  EXPECT_EQ(record_->offLoopThread, 0);
}

TEST_P(PushRegistryContract, TheDelegateIsHeldWeakly) {
  auto registry = this->registry();
  auto delegate = this->delegate();
  const std::weak_ptr<RecordingDelegate> watch = delegate;
  registry->setDelegate(delegate);
  registry->setDesiredPushTypes({platform::kPushTypeVoIP});
  delegate.reset();
  EXPECT_TRUE(watch.expired()) << "the registry keeps its delegate alive";
}

TEST_P(PushRegistryContract, ADelegateThatIsGoneGetsNothing) {
  SKIP_WITHOUT_DELIVERIES();
  auto registry = this->registry();
  registry->setDelegate(this->delegate());  // gone at once
  registry->setDesiredPushTypes({platform::kPushTypeVoIP});
  sendAll();
  settle();
  EXPECT_TRUE(record_->snapshot().empty());
}

TEST_P(PushRegistryContract, DeliveriesComeOnlyWhileTypesAreDesired) {
  SKIP_WITHOUT_DELIVERIES();
  auto registry = this->registry();
  auto delegate = this->delegate();
  registry->setDelegate(delegate);
  sendAll();
  settle();
  EXPECT_TRUE(record_->snapshot().empty()) << "delivered before any type was desired";

  registry->setDesiredPushTypes({platform::kPushTypeVoIP});
  driver_->sendCredentials({0x01}, platform::kPushTypeVoIP);
  ASSERT_TRUE(eventually([&] { return record_->size() >= 1; }));

  registry->setDesiredPushTypes({});
  sendAll();
  settle();
  EXPECT_EQ(record_->size(), 1u) << "delivered after the empty set";

  registry->setDesiredPushTypes({platform::kPushTypeVoIP});
  driver_->sendCredentials({0x02}, platform::kPushTypeVoIP);
  ASSERT_TRUE(eventually([&] { return record_->size() >= 2; }));
  settle();
  EXPECT_THAT(record_->snapshot(),
              testing::ElementsAre("credentials 01 voip", "credentials 02 voip"));
}

TEST_P(PushRegistryContract, ReleasingTheRegistryEndsItsDeliveries) {
  SKIP_WITHOUT_DELIVERIES();
  auto registry = this->registry();
  auto delegate = this->delegate();
  registry->setDelegate(delegate);
  registry->setDesiredPushTypes({platform::kPushTypeVoIP});
  registry.reset();
  sendAll();
  settle();
  EXPECT_TRUE(record_->snapshot().empty());
}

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
