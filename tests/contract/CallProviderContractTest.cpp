// What every call provider keeps: an incoming-call report completes exactly once, with an error
// that says why when the call was refused, also when many report at once or the provider is
// released right after; the user's requests reach the delegate on the thread of the loop given
// with it; the delegate is held weakly and once gone gets nothing.
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "platform/CallProvider.h"
#include "platform/sim/SimMonitor.h"
#include "platform/unavailable/UnavailableServices.h"
#include "tests/contract/ContractSupport.h"

namespace brevora::contract {
namespace {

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
  // Why the platform cannot be made to accept a report, or to make requests, if it cannot.
  virtual std::optional<std::string> cannotAccept() const { return std::nullopt; }
  virtual std::optional<std::string> cannotRequest() const { return std::nullopt; }
  // The platform refuses the next report.
  virtual void refuseNextReport() = 0;
  // The user makes a request on the call screen of the newest provider.
  virtual void request(Request request, const Uuid& uuid) = 0;
  // Returns once every request made so far was delivered or dropped (posting to the loop, where
  // the caller then fences) and every report completion the platform owes so far has run.
  virtual void settle() = 0;
};

// The call screen of the recording double is the main thread (sim commands run there).
class SimCallProviderDriver final : public CallProviderDriver {
 public:
  explicit SimCallProviderDriver(platform::MainLoop& main) : main_(main) {}

  platform::CallProviderFactory& factory() override { return providers_; }
  void refuseNextReport() override { providers_.failNextReport("the line is busy"); }
  void request(Request request, const Uuid& uuid) override {
    main_.dispatchAsync([this, request, uuid] {
      switch (request) {
        case Request::Answer:
          providers_.answer(uuid);
          break;
        case Request::End:
          providers_.end(uuid);
          break;
        case Request::ActivateAudio:
          providers_.activateAudio();
          break;
        case Request::DeactivateAudio:
          providers_.deactivateAudio();
          break;
        case Request::Reset:
          providers_.reset();
          break;
      }
    });
  }
  void settle() override {
    drain(main_);
    providers_.waitIdle();
  }

 private:
  platform::MainLoop& main_;
  platform::sim::CallRecorder recorder_;
  platform::sim::SimCallProviderFactory providers_{recorder_};
};

class UnavailableCallProviderDriver final : public CallProviderDriver {
 public:
  explicit UnavailableCallProviderDriver(platform::MainLoop&) {}

  platform::CallProviderFactory& factory() override { return providers_; }
  std::optional<std::string> cannotAccept() const override {
    return "the stand-in refuses every report";
  }
  std::optional<std::string> cannotRequest() const override {
    return "the stand-in has no call screen to make requests on";
  }
  void refuseNextReport() override {}
  void request(Request, const Uuid&) override {}
  void settle() override {}

 private:
  platform::unavailable::CallProviderFactoryUnavailable providers_{"no call screen here"};
};

using CallProviderImplementation = Implementation<CallProviderDriver, platform::MainLoop&>;

// What reached a delegate; outlives it, so a request reaching a delegate that is gone would show.
struct Requests {
  std::mutex mutex;
  std::vector<std::string> calls;
  int offLoopThread = 0;

  std::vector<std::string> snapshot() {
    std::lock_guard lock(mutex);
    return calls;
  }
};

class RecordingDelegate final : public CallProviderDelegate {
 public:
  RecordingDelegate(std::shared_ptr<Requests> record, const LoopThread& main)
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

  const std::shared_ptr<Requests> record_;
  const LoopThread& main_;
};

// Counts the runs of each report's completion and keeps what the last one was given.
struct Completions {
  std::mutex mutex;
  std::map<Uuid, int> runs;
  std::map<Uuid, Failure> results;

  std::function<void(Failure)> completionFor(const Uuid& uuid,
                                             const std::shared_ptr<Completions>& self) {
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

platform::CallUpdate anUpdate() {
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
  std::shared_ptr<RecordingDelegate> delegate() {
    return std::make_shared<RecordingDelegate>(requests_, main_);
  }
  void report(CallProvider& provider, const Uuid& uuid) {
    provider.reportNewIncomingCall(uuid, anUpdate(),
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

  std::shared_ptr<Requests> requests_ = std::make_shared<Requests>();
  std::shared_ptr<Completions> completions_ = std::make_shared<Completions>();
  LoopThread main_;
  std::unique_ptr<CallProviderDriver> driver_;
};

TEST_P(CallProviderContract, AnAcceptedReportCompletesExactlyOnceWithoutAnError) {
  if (auto why = driver_->cannotAccept()) GTEST_SKIP() << *why;
  reportFromEitherThread(/*refused=*/false);
}

TEST_P(CallProviderContract, ARefusedReportCompletesExactlyOnceWithAnErrorThatSaysWhy) {
  reportFromEitherThread(/*refused=*/true);
}

TEST_P(CallProviderContract, ManyReportsFromManyThreadsEachCompleteOnce) {
  auto provider = this->provider();
  auto delegate = this->delegate();
  provider->setDelegate(delegate, main_.loop());
  constexpr int kThreads = 8;
  constexpr int kEach = 25;
  std::vector<std::vector<Uuid>> uuids(kThreads);
  for (auto& batch : uuids) {
    for (int i = 0; i < kEach; ++i) batch.push_back(Uuid::random());
  }
  {
    std::vector<Joining> reporters;
    for (const auto& batch : uuids) {
      reporters.emplace_back(std::thread([&] {
        for (const auto& uuid : batch) report(*provider, uuid);
      }));
    }
  }
  ASSERT_TRUE(eventually([&] { return completions_->reported() >= kThreads * kEach; }));
  settle();
  for (const auto& batch : uuids) {
    for (const auto& uuid : batch) ASSERT_EQ(completions_->runsOf(uuid), 1) << uuid.uuidString();
  }
}

TEST_P(CallProviderContract, AReportCompletesEvenWhenTheProviderIsReleasedRightAfter) {
  auto provider = this->provider();
  const Uuid uuid = Uuid::random();
  report(*provider, uuid);
  provider.reset();
  ASSERT_TRUE(eventually([&] { return completions_->runsOf(uuid) >= 1; }));
  settle();
  EXPECT_EQ(completions_->runsOf(uuid), 1);
}

TEST_P(CallProviderContract, RequestsReachTheDelegateOnTheLoopThread) {
  if (auto why = driver_->cannotRequest()) GTEST_SKIP() << *why;
  auto provider = this->provider();
  auto delegate = this->delegate();
  provider->setDelegate(delegate, main_.loop());
  const Uuid uuid = Uuid::random();
  const std::pair<Request, std::string> cases[] = {
      {Request::Answer, "answer " + uuid.uuidString()},
      {Request::End, "end " + uuid.uuidString()},
      {Request::ActivateAudio, "audio activated"},
      {Request::DeactivateAudio, "audio deactivated"},
      {Request::Reset, "reset"},
  };
  for (const auto& [request, expected] : cases) {
    SCOPED_TRACE(expected);
    const auto before = requests_->snapshot().size();
    driver_->request(request, uuid);
    ASSERT_TRUE(eventually([&] { return requests_->snapshot().size() > before; }));
    settle();
    const auto calls = requests_->snapshot();
    ASSERT_EQ(calls.size(), before + 1);
    EXPECT_EQ(calls.back(), expected);
  }
  EXPECT_EQ(requests_->offLoopThread, 0);
}

TEST_P(CallProviderContract, TheDelegateIsHeldWeaklyAndReportsCompleteWithoutIt) {
  auto provider = this->provider();
  auto delegate = this->delegate();
  const std::weak_ptr<RecordingDelegate> watch = delegate;
  provider->setDelegate(delegate, main_.loop());
  delegate.reset();
  EXPECT_TRUE(watch.expired()) << "the provider keeps its delegate alive";

  const Uuid uuid = Uuid::random();
  report(*provider, uuid);
  ASSERT_TRUE(eventually([&] { return completions_->runsOf(uuid) >= 1; }));
  settle();
  EXPECT_EQ(completions_->runsOf(uuid), 1);
}

TEST_P(CallProviderContract, ADelegateThatIsGoneGetsNoRequests) {
  if (auto why = driver_->cannotRequest()) GTEST_SKIP() << *why;
  auto provider = this->provider();
  provider->setDelegate(this->delegate(), main_.loop());  // gone at once
  const Uuid uuid = Uuid::random();
  for (auto request : {Request::Answer, Request::End, Request::ActivateAudio,
                       Request::DeactivateAudio, Request::Reset}) {
    driver_->request(request, uuid);
  }
  settle();
  EXPECT_TRUE(requests_->snapshot().empty());
}

INSTANTIATE_TEST_SUITE_P(
    Platform, CallProviderContract,
    testing::Values(
        CallProviderImplementation{
            "Sim",
            [](platform::MainLoop& main) { return std::make_unique<SimCallProviderDriver>(main); }},
        CallProviderImplementation{"Unavailable",
                                   [](platform::MainLoop& main) {
                                     return std::make_unique<UnavailableCallProviderDriver>(main);
                                   }}),
    ImplementationName());

}  // namespace
}  // namespace brevora::contract
