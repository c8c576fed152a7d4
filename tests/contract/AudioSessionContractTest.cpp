// What every audio session keeps: a permission request completes exactly once with the user's
// answer, however many are made at once and from whichever threads; a failing change says why.
#include "tests/contract/AudioSessionContract.h"

namespace brevora::contract {
namespace {

TEST_P(AudioSessionContract, AGrantedRequestCompletesExactlyOnce) {
  if (auto why = driver_->cannotGrant()) GTEST_SKIP() << *why;
  auto answers = request(1);
  answerTwice(true, *answers, 1);
}

TEST_P(AudioSessionContract, ADeniedRequestCompletesExactlyOnce) {
  auto answers = request(1);
  answerTwice(false, *answers, 1);
}

TEST_P(AudioSessionContract, ManyRequestsFromManyThreadsEachCompleteOnce) {
  constexpr int kRequests = 200;
  // The user answers while requests are still coming in.
  std::atomic<bool> answering{true};
  Joining user(std::thread([&] {
    while (answering) {
      driver_->answer(false);
      std::this_thread::yield();
    }
  }));
  struct Stop {
    std::atomic<bool>& running;
    ~Stop() { running = false; }
  } stop{answering};  // before the user thread is joined, however this ends
  auto answers = request(kRequests, 8);
  answerTwice(false, *answers, kRequests);
}

TEST_P(AudioSessionContract, AChangeThatFailsSaysWhy) {
  struct Case {
    Change change;
    const char* name;
  };
  const Case cases[] = {
      {Change::SetCategory, "setCategory"},
      {Change::Activate, "setActive(true)"},
      {Change::Deactivate, "setActive(false)"},
  };
  int failed = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (!driver_->failNext(c.change)) continue;
    auto& session = driver_->session();
    platform::Failure failure;
    switch (c.change) {
      case Change::SetCategory:
        failure = session.setCategory(platform::AudioCategory::PlayAndRecord,
                                      platform::AudioMode::VoiceChat,
                                      platform::CategoryOption::AllowBluetooth);
        break;
      case Change::Activate:
        failure = session.setActive(true, 0);
        break;
      case Change::Deactivate:
        failure = session.setActive(false, platform::SetActiveOption::NotifyOthersOnDeactivation);
        break;
    }
    ASSERT_TRUE(failure.has_value()) << "did not fail when made to";
    EXPECT_FALSE(failure->localizedDescription.empty());
    ++failed;
  }
  EXPECT_GT(failed, 0) << "no change could be made to fail";
}

}  // namespace
}  // namespace brevora::contract
