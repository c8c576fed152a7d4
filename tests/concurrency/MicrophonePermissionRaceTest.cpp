// The microphone question under many threads: one question however many requests race it, each
// request completed exactly once, and an answer that arrives after the permission is gone.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/linux/MicrophonePermission.h"
#include "tests/contract/ContractSupport.h"

namespace {

using platform::InMemoryKeyValueStore;
using platform::linux_audio::MicrophonePermission;

// The prompt's side: counts questions and holds the open one for another thread to answer.
struct Prompt {
  std::mutex mutex;
  int asked = 0;
  std::function<void(bool)> open;
  platform::linux_audio::PermissionPrompt prompt() {
    return [this](std::function<void(bool)> answer) {
      std::lock_guard lock(mutex);
      ++asked;
      open = std::move(answer);
    };
  }
  bool isOpen() {
    std::lock_guard lock(mutex);
    return static_cast<bool>(open);
  }
  std::function<void(bool)> take() {
    std::lock_guard lock(mutex);
    return std::move(open);
  }
};

struct Runs {
  explicit Runs(int n) : count(n), granted(n) {}
  std::vector<std::atomic<int>> count;
  std::vector<std::atomic<bool>> granted;
};

// Requests from eight threads; the answer comes from yet another thread while they still arrive,
// so each request either joins the question or finds the choice already made.
TEST(MicrophonePermissionRace, ManyThreadsOneQuestionEachRequestCompletedOnce) {
  constexpr int kThreads = 8;
  constexpr int kPerThread = 40;
  constexpr int kRequests = kThreads * kPerThread;
  InMemoryKeyValueStore store;
  Prompt prompt;
  MicrophonePermission permission(store, std::nullopt, prompt.prompt());
  Runs runs(kRequests);

  std::atomic<int> made{0};
  std::vector<std::thread> requesters;
  for (int t = 0; t < kThreads; ++t) {
    requesters.emplace_back([&, t] {
      for (int i = t * kPerThread; i < (t + 1) * kPerThread; ++i) {
        permission.requestRecordPermission([&runs, i](bool granted) {
          runs.granted[i] = granted;
          ++runs.count[i];
        });
        ++made;
      }
    });
  }
  std::thread person([&] {
    ASSERT_TRUE(brevora::contract::eventually([&] { return prompt.isOpen(); }));
    // Answer with requests still to come, whenever the scheduler lets them.
    brevora::contract::eventually([&] { return made.load() >= kRequests / 4; });
    prompt.take()(true);
  });
  for (auto& r : requesters) r.join();
  person.join();

  EXPECT_EQ(prompt.asked, 1);
  for (int i = 0; i < kRequests; ++i) {
    ASSERT_EQ(runs.count[i].load(), 1) << "request " << i;
    EXPECT_TRUE(runs.granted[i].load()) << "request " << i;
  }
  EXPECT_EQ(store.stringForKey(MicrophonePermission::kStoreKey), "granted");
}

// The permission goes on one thread while requests wait and the answer comes on another: every
// waiting request still gets the answer once, nothing touches the freed object.
TEST(MicrophonePermissionRace, AnswerRacesThePermissionsDestruction) {
  for (int round = 0; round < 50; ++round) {
    InMemoryKeyValueStore store;
    Prompt prompt;
    auto permission = std::make_unique<MicrophonePermission>(store, std::nullopt, prompt.prompt());
    Runs runs(4);
    for (int i = 0; i < 4; ++i) {
      permission->requestRecordPermission([&runs, i](bool granted) {
        runs.granted[i] = granted;
        ++runs.count[i];
      });
    }
    auto answer = prompt.take();
    ASSERT_TRUE(answer);
    std::thread person([&] { answer(false); });
    std::thread owner([&] { permission.reset(); });
    person.join();
    owner.join();
    for (int i = 0; i < 4; ++i) {
      EXPECT_EQ(runs.count[i].load(), 1);
      EXPECT_FALSE(runs.granted[i].load());
    }
  }
}

}  // namespace
