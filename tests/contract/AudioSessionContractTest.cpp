// What every audio session keeps: a permission request completes exactly once with the user's
// answer, however many are made at once and from whichever threads; a failing change says why.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/AudioSession.h"
#include "platform/sim/SimAudio.h"
#include "platform/unavailable/UnavailableServices.h"
#include "tests/contract/ContractSupport.h"

namespace brevora::contract {
namespace {

enum class Change { SetCategory, Activate, Deactivate };

// Builds a session and plays the user's and the device's side of it.
class AudioSessionDriver {
 public:
  virtual ~AudioSessionDriver() = default;
  virtual platform::AudioSession& session() = 0;
  // Why the user cannot be made to grant the microphone, if so.
  virtual std::optional<std::string> cannotGrant() const { return std::nullopt; }
  // The user answers every request still waiting; nothing for a session that answers at once.
  virtual void answer(bool granted) = 0;
  // Makes the next such change fail; false when it cannot be made to.
  virtual bool failNext(Change change) = 0;
  // Returns once every answer given so far has reached its completion.
  virtual void settle() {}
};

class SimAudioSessionDriver final : public AudioSessionDriver {
 public:
  platform::AudioSession& session() override { return session_; }
  void answer(bool granted) override { session_.answerPermission(granted); }
  bool failNext(Change change) override {
    using Op = platform::sim::SimAudioSession::Op;
    switch (change) {
      case Change::SetCategory:
        session_.failNext(Op::SetCategory, "the device is busy");
        break;
      case Change::Activate:
      case Change::Deactivate:
        session_.failNext(Op::SetActive, "the device is busy", change == Change::Activate);
        break;
    }
    return true;
  }

 private:
  platform::sim::CallRecorder recorder_;
  platform::sim::SimAudioSession session_{recorder_};
};

class UnavailableAudioSessionDriver final : public AudioSessionDriver {
 public:
  platform::AudioSession& session() override { return session_; }
  std::optional<std::string> cannotGrant() const override {
    return "the stand-in refuses the microphone";
  }
  void answer(bool) override {}
  // Every change that would take the device fails; releasing it cannot.
  bool failNext(Change change) override { return change != Change::Deactivate; }

 private:
  platform::unavailable::AudioSessionUnavailable session_{"no sound server"};
};

using AudioSessionImplementation = Implementation<AudioSessionDriver>;

class AudioSessionContract : public testing::TestWithParam<AudioSessionImplementation> {
 protected:
  void SetUp() override { driver_ = GetParam().make(); }

  struct Answers {
    std::mutex mutex;
    std::vector<int> runs;      // per request
    std::vector<bool> granted;  // the last answer each got
    int completed() {
      std::lock_guard lock(mutex);
      int n = 0;
      for (int r : runs) n += r > 0;
      return n;
    }
  };

  // Makes `count` requests, each from a thread of `threads`, and returns what they got.
  std::shared_ptr<Answers> request(int count, int threads = 1) {
    auto answers = std::make_shared<Answers>();
    answers->runs.assign(count, 0);
    answers->granted.assign(count, false);
    std::vector<Joining> requesters;
    for (int t = 0; t < threads; ++t) {
      requesters.emplace_back(std::thread([this, answers, count, threads, t] {
        for (int i = t; i < count; i += threads) {
          driver_->session().requestRecordPermission([answers, i](bool granted) {
            std::lock_guard lock(answers->mutex);
            ++answers->runs[i];
            answers->granted[i] = granted;
          });
        }
      }));
    }
    return answers;
  }

  // The user answers, then answers again: only the first answer may reach a completion.
  void answerTwice(bool granted, Answers& answers, int count) {
    ASSERT_TRUE(contract::eventually([&] {
      driver_->answer(granted);
      return answers.completed() == count;
    }));
    driver_->answer(!granted);
    driver_->settle();
    std::lock_guard lock(answers.mutex);
    for (int i = 0; i < count; ++i) {
      ASSERT_EQ(answers.runs[i], 1) << "request " << i;
      ASSERT_EQ(answers.granted[i], granted) << "request " << i;
    }
  }

  std::unique_ptr<AudioSessionDriver> driver_;
};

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

INSTANTIATE_TEST_SUITE_P(
    Platform, AudioSessionContract,
    testing::Values(
        AudioSessionImplementation{"Sim", [] { return std::make_unique<SimAudioSessionDriver>(); }},
        AudioSessionImplementation{
            "Unavailable", [] { return std::make_unique<UnavailableAudioSessionDriver>(); }}),
    ImplementationName());

}  // namespace
}  // namespace brevora::contract
