// What every call provider keeps: an incoming-call report completes exactly once, with an error
// that says why when the call was refused, also when many report at once or the provider is
// released right after; the user's requests reach the delegate on the thread of the loop given
// with it; the delegate is held weakly and once gone gets nothing.
#include <atomic>
#include <future>
#include <thread>

#include "tests/contract/CallProviderContract.h"

namespace brevora::contract {

// The accepted and refused cases share one fixture routine, which reports once from the test's
// thread and once from the loop's. The skip covers a driver whose platform refuses every report,
// where success cannot be provoked.
TEST_P(CallProviderContract, AnAcceptedReportCompletesExactlyOnceWithoutAnError) {
  if (auto why = driver_->cannotAccept()) GTEST_SKIP() << *why;
  reportFromEitherThread(/*refused=*/false);
}

// Needs no skip: a driver that already refuses everything can leave refuseNextReport empty and
// still meet the check.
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
      // Capturing `batch` by reference is sound, since it names an element of `uuids`, which
      // outlives the threads and is no longer changed.
      reporters.emplace_back(std::thread([&] {
        for (const auto& uuid : batch) report(*provider, uuid);
      }));
    }
  }
  // The reporters were joined at the end of the block above, so all 200 reports (8 × 25) have been
  // made. reported() counts distinct ids, so a double completion does not show here. runsOf()
  // inserts a zero entry for an unknown id, so calling it before this wait would inflate the
  // count.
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
  // Drops the test's only reference while the completion may still be owed; the completion holds
  // the shared record itself.
  provider.reset();
  ASSERT_TRUE(eventually([&] { return completions_->runsOf(uuid) >= 1; }));
  settle();
  EXPECT_EQ(completions_->runsOf(uuid), 1);
}

TEST_P(CallProviderContract, RequestsReachTheDelegateOnTheLoopThread) {
  if (auto why = driver_->cannotRequest(Request::Answer)) GTEST_SKIP() << *why;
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
    if (driver_->cannotRequest(request)) continue;
    // Taken before the request, which may be delivered asynchronously. With two earlier calls and
    // one wanted, the wait below is for three, and only the third is compared.
    const auto before = requests_->snapshot().size();
    std::vector<std::string> wanted{expected};
    for (auto& then : driver_->request(request, uuid)) wanted.push_back(std::move(then));
    ASSERT_TRUE(eventually([&] { return requests_->snapshot().size() >= before + wanted.size(); }));
    // Lets a surplus call arrive, so that the exact comparison catches it.
    settle();
    const auto calls = requests_->snapshot();
    EXPECT_EQ(
        std::vector<std::string>(calls.begin() + static_cast<std::ptrdiff_t>(before), calls.end()),
        wanted);
  }
  EXPECT_EQ(requests_->offLoopThread, 0);
}

TEST_P(CallProviderContract, TheDelegateIsHeldWeaklyAndReportsCompleteWithoutIt) {
  auto provider = this->provider();
  auto delegate = this->delegate();
  const std::weak_ptr<RecordingCallDelegate> watch = delegate;
  provider->setDelegate(delegate, main_.loop());
  delegate.reset();
  // Checked straight after the reset, so even a passing strong reference left by setDelegate would
  // fail it.
  EXPECT_TRUE(watch.expired()) << "the provider keeps its delegate alive";

  const Uuid uuid = Uuid::random();
  report(*provider, uuid);
  ASSERT_TRUE(eventually([&] { return completions_->runsOf(uuid) >= 1; }));
  settle();
  EXPECT_EQ(completions_->runsOf(uuid), 1);
}

TEST_P(CallProviderContract, ADelegateThatIsGoneGetsNoRequests) {
  if (auto why = driver_->cannotRequest(Request::Answer)) GTEST_SKIP() << *why;
  auto provider = this->provider();
  // The temporary pointer dies with this statement, while `requests_` lives on to record a stray
  // call.
  provider->setDelegate(this->delegate(), main_.loop());  // gone at once
  const Uuid uuid = Uuid::random();
  for (auto request : {Request::Answer, Request::End, Request::ActivateAudio,
                       Request::DeactivateAudio, Request::Reset}) {
    if (!driver_->cannotRequest(request)) driver_->request(request, uuid);
  }
  // Absence gives nothing to poll for, so settling bounds the wait.
  settle();
  EXPECT_TRUE(requests_->snapshot().empty());
}

}  // namespace brevora::contract
