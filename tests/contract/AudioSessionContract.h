#pragma once
// The audio session's contract suite and the driver each implementation supplies. The rules are
// in AudioSessionContractTest.cpp; the drivers and their instantiations live in files of their
// own, so that a driver on GLib or a sound server is built only where they are.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/AudioSession.h"
#include "tests/contract/ContractSupport.h"

namespace brevora::contract {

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

}  // namespace brevora::contract
