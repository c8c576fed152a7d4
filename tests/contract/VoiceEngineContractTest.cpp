// What every voice engine factory keeps: one shared engine until destroy, a new one after it;
// destroy returns only once no callback runs any more, and no callback reaches the delegate
// afterwards; the delegate is held weakly and once gone gets nothing.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <optional>
#include <string>
#include <thread>

#include "platform/VoiceEngine.h"
#include "platform/sim/SimVoiceEngine.h"
#include "platform/unavailable/UnavailableServices.h"
#include "tests/contract/ContractSupport.h"

namespace brevora::contract {
namespace {

using platform::VoiceEngine;
using platform::VoiceEngineDelegate;

// Builds a factory and makes its current engine call back.
class VoiceEngineDriver {
 public:
  virtual ~VoiceEngineDriver() = default;
  virtual platform::VoiceEngineFactory& factory() = 0;
  // Why no engine can be made, if none can.
  virtual std::optional<std::string> cannotMakeEngine() const { return std::nullopt; }
  // Makes the current engine raise `count` callbacks from its own threads, without waiting for
  // them; nothing when there is no engine.
  virtual void provokeCallbacks(int count) = 0;
};

class SimVoiceEngineDriver final : public VoiceEngineDriver {
 public:
  platform::VoiceEngineFactory& factory() override { return factory_; }
  void provokeCallbacks(int count) override {
    using platform::ConnectionChangedReason;
    using platform::ConnectionState;
    for (int i = 0; i < count; ++i) {
      switch (i % 3) {
        case 0:
          factory_.postDidJoinChannel();
          break;
        case 1:
          factory_.postDidOccurError(static_cast<int>(platform::EngineError::TokenExpired));
          break;
        default:
          factory_.postConnectionChanged(static_cast<int>(ConnectionState::Connected),
                                         static_cast<int>(ConnectionChangedReason::JoinSuccess));
      }
    }
  }

 private:
  platform::sim::CallRecorder recorder_;
  platform::sim::SimVoiceEngineFactory factory_{recorder_};
};

class UnavailableVoiceEngineDriver final : public VoiceEngineDriver {
 public:
  platform::VoiceEngineFactory& factory() override { return factory_; }
  std::optional<std::string> cannotMakeEngine() const override {
    return "the stand-in makes no engine";
  }
  void provokeCallbacks(int) override {}

 private:
  platform::unavailable::VoiceEngineFactoryUnavailable factory_;
};

using VoiceEngineImplementation = Implementation<VoiceEngineDriver>;

// What reached a delegate; outlives it.
struct Callbacks {
  std::atomic<int> received{0};
  std::atomic<int> running{0};
  std::atomic<bool> destroyReturned{false};
  std::atomic<int> afterDestroy{0};
  // While set, the first callback stays inside until `leave` is set.
  std::atomic<bool> holdFirst{false};
  std::atomic<bool> firstInside{false};
  std::atomic<bool> leave{false};
};

class CountingDelegate final : public VoiceEngineDelegate {
 public:
  explicit CountingDelegate(std::shared_ptr<Callbacks> record) : record_(std::move(record)) {}

  void didJoinChannel(VoiceEngine&, const std::string&, std::uint32_t, int) override { enter(); }
  void didOccurError(VoiceEngine&, int) override { enter(); }
  void connectionChangedToState(VoiceEngine&, platform::ConnectionState,
                                platform::ConnectionChangedReason) override {
    enter();
  }

 private:
  void enter() {
    ++record_->running;
    if (record_->destroyReturned) ++record_->afterDestroy;
    if (record_->holdFirst.exchange(false)) {
      record_->firstInside = true;
      contract::eventually([&] { return record_->leave.load(); });
      // A destroy that does not wait returns meanwhile; one that waits cannot.
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ++record_->received;
    --record_->running;
  }

  const std::shared_ptr<Callbacks> record_;
};

class VoiceEngineContract : public testing::TestWithParam<VoiceEngineImplementation> {
 protected:
  void SetUp() override { driver_ = GetParam().make(); }
  void TearDown() override {
    driver_->factory().destroy();
    driver_.reset();
  }

  platform::VoiceEngineFactory& factory() { return driver_->factory(); }
  std::shared_ptr<VoiceEngine> engine(const std::shared_ptr<CountingDelegate>& delegate) {
    platform::RtcEngineConfig config;
    config.setAppId("contract-app");
    return factory().sharedEngineWithConfig(config, delegate);
  }
  // Every case that needs an engine starts with this.
  std::optional<std::string> noEngine() const { return driver_->cannotMakeEngine(); }

  std::unique_ptr<VoiceEngineDriver> driver_;
};

#define SKIP_WITHOUT_ENGINE() \
  if (auto why = noEngine()) GTEST_SKIP() << *why

TEST_P(VoiceEngineContract, OneSharedEngineUntilDestroyThenANewOneForTheNewDelegate) {
  SKIP_WITHOUT_ENGINE();
  auto first = std::make_shared<Callbacks>();
  auto firstDelegate = std::make_shared<CountingDelegate>(first);
  auto engine = this->engine(firstDelegate);
  ASSERT_NE(engine, nullptr);
  EXPECT_EQ(this->engine(firstDelegate), engine);

  factory().destroy();
  auto second = std::make_shared<Callbacks>();
  auto secondDelegate = std::make_shared<CountingDelegate>(second);
  auto next = this->engine(secondDelegate);
  ASSERT_NE(next, nullptr);
  EXPECT_NE(next, engine);  // the old one is still held here, so its address cannot come back

  driver_->provokeCallbacks(6);
  ASSERT_TRUE(eventually([&] { return second->received >= 6; }));
  EXPECT_EQ(first->received, 0);
}

TEST_P(VoiceEngineContract, DestroyReturnsOnlyOnceNoCallbackRuns) {
  SKIP_WITHOUT_ENGINE();
  auto record = std::make_shared<Callbacks>();
  auto delegate = std::make_shared<CountingDelegate>(record);
  record->holdFirst = true;
  auto engine = this->engine(delegate);
  ASSERT_NE(engine, nullptr);
  driver_->provokeCallbacks(20);
  ASSERT_TRUE(eventually([&] { return record->firstInside.load(); }));

  record->leave = true;
  factory().destroy();
  record->destroyReturned = true;
  EXPECT_EQ(record->running, 0) << "destroy returned while a callback was running";

  // Whatever the engine still had to say is said before destroy returns or never.
  auto fresh = std::make_shared<Callbacks>();
  auto freshDelegate = std::make_shared<CountingDelegate>(fresh);
  ASSERT_NE(this->engine(freshDelegate), nullptr);
  driver_->provokeCallbacks(3);
  ASSERT_TRUE(eventually([&] { return fresh->received >= 3; }));
  EXPECT_EQ(record->afterDestroy, 0);
}

TEST_P(VoiceEngineContract, DestroyWhileCallbacksPourInLeavesNoneAfterIt) {
  SKIP_WITHOUT_ENGINE();
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE(round);
    auto record = std::make_shared<Callbacks>();
    auto delegate = std::make_shared<CountingDelegate>(record);
    ASSERT_NE(this->engine(delegate), nullptr);
    std::atomic<bool> pouring{true};
    Joining provoker(std::thread([&] {
      while (pouring) driver_->provokeCallbacks(3);
    }));
    ASSERT_TRUE(eventually([&] { return record->received > 0; }));
    factory().destroy();
    record->destroyReturned = true;
    EXPECT_EQ(record->running, 0);
    pouring = false;
    provoker.join();
    EXPECT_EQ(record->afterDestroy, 0);
  }
}

TEST_P(VoiceEngineContract, TheDelegateIsHeldWeaklyAndOnceGoneGetsNothing) {
  SKIP_WITHOUT_ENGINE();
  auto record = std::make_shared<Callbacks>();
  auto delegate = std::make_shared<CountingDelegate>(record);
  const std::weak_ptr<CountingDelegate> watch = delegate;
  auto engine = this->engine(delegate);
  ASSERT_NE(engine, nullptr);
  delegate.reset();
  EXPECT_TRUE(watch.expired()) << "the engine keeps its delegate alive";

  driver_->provokeCallbacks(10);
  factory().destroy();  // every callback provoked has been delivered or dropped by now
  EXPECT_EQ(record->received, 0);
}

TEST_P(VoiceEngineContract, DestroyWithoutAnEngineOrTwiceIsHarmless) {
  factory().destroy();
  factory().destroy();
  if (noEngine()) return;
  auto record = std::make_shared<Callbacks>();
  auto delegate = std::make_shared<CountingDelegate>(record);
  ASSERT_NE(engine(delegate), nullptr);
  factory().destroy();
  factory().destroy();
  driver_->provokeCallbacks(3);  // no engine: nothing to call back
  EXPECT_EQ(record->received, 0);
}

INSTANTIATE_TEST_SUITE_P(
    Platform, VoiceEngineContract,
    testing::Values(
        VoiceEngineImplementation{"Sim", [] { return std::make_unique<SimVoiceEngineDriver>(); }},
        VoiceEngineImplementation{"Unavailable",
                                  [] { return std::make_unique<UnavailableVoiceEngineDriver>(); }}),
    ImplementationName());

}  // namespace
}  // namespace brevora::contract
