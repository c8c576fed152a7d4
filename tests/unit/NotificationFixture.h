#pragma once
// The call provider on desktop notifications against a recording notification server on a
// private bus, with what reached its delegate, its raise hook and its ringer recorded.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/linux/NotificationCallProvider.h"
#include "tests/contract/ContractSupport.h"
#include "tests/support/glib/NotificationServer.h"

namespace platform::linux_notify {

using brevora::contract::eventually;
using brevora::contract::LoopThread;
using brevora::test::CloseReason;
using brevora::test::NotificationServer;
using brevora::test::NotifyCall;
using brevora::test::PrivateBus;

// What reached the delegate and the raise hook, in order, and whether all of it came on the loop.
class Record {
 public:
  explicit Record(const LoopThread& main) : main_(main) {}

  void add(std::string entry) {
    const bool onLoop = main_.isCurrent();
    std::lock_guard lock(mutex_);
    entries_.push_back(std::move(entry));
    if (!onLoop) ++offLoop_;
  }
  std::vector<std::string> entries() const {
    std::lock_guard lock(mutex_);
    return entries_;
  }
  bool has(const std::string& entry) const {
    const auto all = entries();
    return std::find(all.begin(), all.end(), entry) != all.end();
  }
  int offLoop() const {
    std::lock_guard lock(mutex_);
    return offLoop_;
  }

 private:
  const LoopThread& main_;
  mutable std::mutex mutex_;
  std::vector<std::string> entries_;
  int offLoop_ = 0;
};

class Delegate final : public CallProviderDelegate {
 public:
  explicit Delegate(Record& record) : record_(record) {}

  // Whether requests are carried out.
  std::atomic<bool> fulfils{true};

  void providerDidReset(CallProvider&) override { record_.add("reset"); }
  void performAnswerCallAction(CallProvider&, AnswerCallAction& action) override {
    record_.add("answer " + action.callUUID().uuidString());
    if (fulfils) action.fulfill();
  }
  void performEndCallAction(CallProvider&, EndCallAction& action) override {
    record_.add("end " + action.callUUID().uuidString());
    if (fulfils) action.fulfill();
  }
  void didActivateAudioSession(CallProvider&) override { record_.add("audio activated"); }
  void didDeactivateAudioSession(CallProvider&) override { record_.add("audio deactivated"); }

 private:
  Record& record_;
};

// What the call screen asked of its ringer, in order.
class RecordingRinger final : public linux_ring::Ringer {
 public:
  void setRinging(bool ringing) override {
    std::lock_guard lock(mutex_);
    said_.push_back(ringing ? "ring" : "silence");
  }
  std::vector<std::string> said() const {
    std::lock_guard lock(mutex_);
    return said_;
  }
  bool ringing() const {
    const auto all = said();
    return !all.empty() && all.back() == "ring";
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> said_;
};

class NotificationCallProviderTest : public testing::Test {
 protected:
  void SetUp() override { provider_ = makeProvider(2); }

  std::shared_ptr<CallProvider> makeProvider(int maximumCalls) {
    ProviderConfiguration configuration("Brevora");
    configuration.maximumCallGroups = maximumCalls;
    configuration.maximumCallsPerCallGroup = 2;
    auto provider = factory_->initWithConfiguration(configuration);
    provider->setDelegate(delegate_, main_.loop());
    return provider;
  }

  // Reports a call from `name` at `handle` and answers what the completion was given.
  Failure report(const Uuid& uuid, const std::string& name, const std::string& handle = "+15550100",
                 CallProvider* provider = nullptr) {
    CallUpdate update;
    update.remoteHandle = Handle{HandleType::PhoneNumber, handle};
    update.localizedCallerName = name;
    auto done = std::make_shared<std::promise<Failure>>();
    auto result = done->get_future();
    (provider != nullptr ? *provider : *provider_)
        .reportNewIncomingCall(uuid, update, [done](Failure error) { done->set_value(error); });
    EXPECT_EQ(result.wait_for(brevora::contract::kDeadline), std::future_status::ready);
    return result.get();
  }

  // The notification shown for `name` once it satisfies `holds`.
  std::optional<NotifyCall> shownFor(const std::string& name,
                                     const std::function<bool(const NotifyCall&)>& holds = {}) {
    std::optional<NotifyCall> found;
    eventually([&] {
      found = server_.shownWithSummary(name);
      return found && (!holds || holds(*found));
    });
    return found;
  }
  static bool ongoing(const NotifyCall& call) { return call.label("hangup").has_value(); }

  bool recorded(const std::string& entry) {
    return eventually([&] { return record_.has(entry); });
  }

  // Everything the server sent so far and everything that led to has been taken in.
  void settle() {
    factory_->waitIdle();
    main_.fence();
  }

  std::size_t notifiesFor(const std::string& name) {
    const auto calls = server_.notifyCalls();
    return static_cast<std::size_t>(std::count_if(
        calls.begin(), calls.end(), [&](const NotifyCall& c) { return c.summary == name; }));
  }

  PrivateBus bus_;
  NotificationServer server_{bus_};
  LoopThread main_;
  Record record_{main_};
  std::shared_ptr<Delegate> delegate_ = std::make_shared<Delegate>(record_);
  std::shared_ptr<linux_audio::SoundServer> sound_ = std::make_shared<linux_audio::SoundServer>();
  std::shared_ptr<RecordingRinger> ringer_ = std::make_shared<RecordingRinger>();
  std::unique_ptr<NotificationCallProviderFactory> factory_ =
      std::make_unique<NotificationCallProviderFactory>(main_.loop(), settings());
  std::shared_ptr<CallProvider> provider_;

  // The settings the fixture's factory is made with.
  NotificationSettings settings(CallLimits limits = {}) {
    return NotificationSettings{
        "org.brevora.Brevora",
        [this](const std::string& token) { record_.add("raise '" + token + "'"); }, sound_, ringer_,
        limits};
  }
};

}  // namespace platform::linux_notify
