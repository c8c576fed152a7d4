#pragma once
// The call provider's contract suite and the driver each implementation supplies. The rules are
// in CallProviderContractTest.cpp; the drivers and their instantiations live in files of their
// own, so that a driver on GLib and a private bus is built only into the binary that runs
// without ThreadSanitizer.
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/CallProvider.h"
#include "tests/contract/ContractSupport.h"

namespace brevora::contract {

using platform::CallProvider;
using platform::CallProviderDelegate;
using platform::Failure;
using platform::Uuid;

enum class Request { Answer, End, ActivateAudio, DeactivateAudio, Reset };

// Builds providers and plays the call screen's side of them.
class CallProviderDriver {
 public:
  virtual ~CallProviderDriver() = default;
  virtual platform::CallProviderFactory& factory() = 0;
  // Why the platform cannot be made to accept a report, or to make this request, if it cannot.
  virtual std::optional<std::string> cannotAccept() const { return std::nullopt; }
  virtual std::optional<std::string> cannotRequest(Request) const { return std::nullopt; }
  // The platform refuses the next report.
  virtual void refuseNextReport() = 0;
  // The user makes a request on the call screen of the newest provider. Answers what else the
  // delegate is then told, after the request itself, once it carries the request out (where
  // the platform brings the call's audio up and down itself, say).
  virtual std::vector<std::string> request(Request request, const platform::Uuid& uuid) = 0;
  // Returns once every request made so far was delivered or dropped (posting to the loop, where
  // the caller then fences) and every report completion the platform owes so far has run.
  virtual void settle() = 0;
};

using CallProviderImplementation = Implementation<CallProviderDriver, platform::MainLoop&>;

// What reached a delegate; outlives it, so a request reaching a delegate that is gone would show.
struct CallRequests {
  std::mutex mutex;
  std::vector<std::string> calls;
  int offLoopThread = 0;

  std::vector<std::string> snapshot() {
    std::lock_guard lock(mutex);
    return calls;
  }
};

class RecordingCallDelegate final : public CallProviderDelegate {
 public:
  RecordingCallDelegate(std::shared_ptr<CallRequests> record, const LoopThread& main)
      : record_(std::move(record)), main_(main) {}

  void providerDidReset(CallProvider&) override { add("reset"); }
  void performAnswerCallAction(CallProvider&, platform::AnswerCallAction& action) override {
    add("answer " + action.callUUID().uuidString());
    action.fulfill();
  }
  void performEndCallAction(CallProvider&, platform::EndCallAction& action) override {
    add("end " + action.callUUID().uuidString());
    action.fulfill();
  }
  void didActivateAudioSession(CallProvider&) override { add("audio activated"); }
  void didDeactivateAudioSession(CallProvider&) override { add("audio deactivated"); }

 private:
  void add(std::string call) {
    const bool onLoop = main_.isCurrent();
    std::lock_guard lock(record_->mutex);
    record_->calls.push_back(std::move(call));
    if (!onLoop) ++record_->offLoopThread;
  }

  const std::shared_ptr<CallRequests> record_;
  const LoopThread& main_;
};

// Counts the runs of each report's completion and keeps what the last one was given.
struct ReportCompletions {
  std::mutex mutex;
  std::map<Uuid, int> runs;
  std::map<Uuid, Failure> results;

  std::function<void(Failure)> completionFor(const Uuid& uuid,
                                             const std::shared_ptr<ReportCompletions>& self) {
    return [self, uuid](Failure error) {
      std::lock_guard lock(self->mutex);
      ++self->runs[uuid];
      self->results[uuid] = std::move(error);
    };
  }
  int runsOf(const Uuid& uuid) {
    std::lock_guard lock(mutex);
    return runs[uuid];
  }
  std::size_t reported() {
    std::lock_guard lock(mutex);
    return runs.size();
  }
};

inline platform::CallUpdate anIncomingCall() {
  platform::CallUpdate update;
  update.remoteHandle = platform::Handle{platform::HandleType::PhoneNumber, "+15550100"};
  update.localizedCallerName = "Ada";
  return update;
}

class CallProviderContract : public testing::TestWithParam<CallProviderImplementation> {
 protected:
  void SetUp() override { driver_ = GetParam().make(main_.loop()); }
  void TearDown() override {
    settle();
    driver_.reset();
  }

  std::shared_ptr<CallProvider> provider() {
    return driver_->factory().initWithConfiguration(platform::ProviderConfiguration("Brevora"));
  }
  std::shared_ptr<RecordingCallDelegate> delegate() {
    return std::make_shared<RecordingCallDelegate>(requests_, main_);
  }
  void report(CallProvider& provider, const Uuid& uuid) {
    provider.reportNewIncomingCall(uuid, anIncomingCall(),
                                   completions_->completionFor(uuid, completions_));
  }
  void settle() {
    driver_->settle();
    main_.fence();
  }

  // Reports from another thread and from the loop's own, where a completion that comes before
  // the report returns would run inside the caller's task.
  void reportFromEitherThread(bool refused) {
    auto provider = this->provider();
    auto delegate = this->delegate();
    provider->setDelegate(delegate, main_.loop());
    for (bool fromTheLoop : {false, true}) {
      SCOPED_TRACE(fromTheLoop ? "reported from the loop's thread"
                               : "reported from another thread");
      if (refused) driver_->refuseNextReport();
      const Uuid uuid = Uuid::random();
      if (fromTheLoop) {
        main_.run([&] { report(*provider, uuid); });
      } else {
        report(*provider, uuid);
      }
      ASSERT_TRUE(eventually([&] { return completions_->runsOf(uuid) >= 1; }));
      settle();
      EXPECT_EQ(completions_->runsOf(uuid), 1);
      std::lock_guard lock(completions_->mutex);
      const Failure& error = completions_->results[uuid];
      ASSERT_EQ(error.has_value(), refused);
      if (refused) {
        EXPECT_FALSE(error->localizedDescription.empty());
      }
    }
  }

  std::shared_ptr<CallRequests> requests_ = std::make_shared<CallRequests>();
  std::shared_ptr<ReportCompletions> completions_ = std::make_shared<ReportCompletions>();
  LoopThread main_;
  std::unique_ptr<CallProviderDriver> driver_;
};

}  // namespace brevora::contract
