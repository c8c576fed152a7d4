// Web-layer calls on the call queue against engine callbacks on the engine's own thread: every
// call answered exactly once, no deadlock (the engine's destroy waits for its callback thread).
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <thread>

#include "tests/support/PluginHarness.h"

namespace {

using shell::Value;

// Fails the run instead of hanging it when something deadlocks.
class Watchdog {
 public:
  explicit Watchdog(std::chrono::seconds limit)
      : thread_([this, limit] {
          std::unique_lock lock(mutex_);
          // The predicate is checked before sleeping, so a destructor that set done_ earlier is
          // not missed. The wait gives false only if the limit passes with done_ still false.
          if (!cv_.wait_for(lock, limit, [this] { return done_; })) {
            std::fprintf(stderr, "watchdog: stress run did not finish, deadlock?\n");
            std::abort();
          }
        }) {}
  ~Watchdog() {
    {
      // done_ changes under the mutex so the change cannot fall between the thread's check and its
      // sleep, which would lose the wakeup.
      std::lock_guard lock(mutex_);
      done_ = true;
    }
    cv_.notify_all();
    thread_.join();
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  bool done_ = false;
  // Declared last because members are initialised in declaration order: the thread uses the mutex,
  // the condition variable and done_ as soon as it starts.
  std::thread thread_;
};

TEST(VoiceSessionStress, CallsAndEngineCallbacksInterleave) {
  // Constructed before the harness and so destroyed after it, which keeps a hang in the harness's
  // teardown under the time limit too.
  Watchdog watchdog(std::chrono::seconds(120));
  // The count is not tied to this harness, so the end of the test compares against this starting
  // value rather than zero.
  const auto doubleBefore = shell::CallAudit::doubleAnswers();
  brevora::test::PluginHarness h;

  std::atomic<bool> stop{false};
  std::thread engineSide([&] {
    std::mt19937 rng(7);
    while (!stop.load()) {
      switch (rng() % 3) {
        case 0:
          h.sim.engineFactory.fireDidJoinChannel();
          break;
        case 1:
          h.sim.engineFactory.fireDidOccurError(static_cast<int>(rng() % 200));
          break;
        default:
          h.sim.engineFactory.fireConnectionChanged(static_cast<int>(rng() % 7), 0);
      }
      if (rng() % 4 == 0) std::this_thread::yield();
    }
  });

  constexpr int kSenders = 2;
  constexpr int kCallsEach = 600;
  // Ids run from 1 without gaps, which lets the last id double as the number of calls made.
  std::atomic<int> nextId{1};
  std::mutex joinIdsMutex;
  std::set<int> joinIds;
  std::vector<std::thread> senders;
  for (int s = 0; s < kSenders; ++s) {
    senders.emplace_back([&, s] {
      std::mt19937 rng(100 + s);
      const Value joinOptions = {{"appId", "a"}, {"channel", "c"}, {"uid", "u"}};
      for (int i = 0; i < kCallsEach; ++i) {
        std::string method;
        Value options = Value::object();
        switch (rng() % 7) {
          case 0:
          case 1:
            method = "join";
            options = joinOptions;
            // The armed result is shared by both senders, so the refusal may land on the other
            // sender's join.
            if (rng() % 5 == 0) h.sim.engineFactory.setNextJoinResult(-2);
            break;
          case 2:
            method = "leave";
            break;
          case 3:
            method = "renewToken";
            options = {{"token", "t"}};
            break;
          case 4:
            method = "setSpeakerMuted";
            options = {{"muted", rng() % 2 == 0}};
            break;
          case 5:
            method = "setVolume";
            options = {{"volume", static_cast<int>(rng() % 120)}};
            break;
          default:
            method = "setSpeakerphoneOn";
            options = {{"on", rng() % 2 == 0}};
        }
        const int id = nextId.fetch_add(1);
        if (method == "join") {
          // Both senders insert into the set, hence the lock. It is read without one only after
          // they have been joined.
          std::lock_guard lock(joinIdsMutex);
          joinIds.insert(id);
        }
        h.bridge->dispatch({id, "BrevoraRtc", method, options});
      }
    });
  }
  // The engine side keeps firing until the queue has drained, so even the last queued calls run
  // against callbacks; only then is it stopped.
  for (auto& t : senders) t.join();
  h.waitIdle();
  stop = true;
  engineSide.join();

  // How the random joins ended is up to the scheduler (a starved engine side confirms none), so
  // every way a join can end happens once more here, with the engine quiet.
  const auto dispatch = [&](const std::string& method, Value options) {
    const int id = nextId.fetch_add(1);
    if (method == "join") joinIds.insert(id);
    h.bridge->dispatch({id, "BrevoraRtc", method, std::move(options)});
    return id;
  };
  const Value joinOptions = {{"appId", "a"}, {"channel", "c"}, {"uid", "u"}};
  h.sim.engineFactory.setNextJoinResult(0);  // whatever refusal a sender left is not this join's
  const int confirmedId = dispatch("join", joinOptions);
  // The join has to reach the engine before the callback is fired, or there would be nothing to
  // confirm.
  h.waitIdle();
  ASSERT_TRUE(h.sim.engineFactory.fireDidJoinChannel());  // returns once the join was answered
  h.sim.engineFactory.setNextJoinResult(-2);
  // The -2 is used up by this join. The next one is accepted and stays pending, as no callback is
  // fired for it, until the leave cancels it.
  const int refusedId = dispatch("join", joinOptions);
  const int cancelledId = dispatch("join", joinOptions);
  const int lastId = dispatch("leave", Value::object());
  ASSERT_TRUE(h.outbound.waitForAnswer(lastId, std::chrono::seconds(60)).has_value());
  h.waitIdle();

  const auto outcome = [&](int id) -> std::string {
    const auto a = h.outbound.answerFor(id);
    if (!a) return "unanswered";
    return a->resolved ? "resolved" : a->code;
  };
  EXPECT_EQ(outcome(confirmedId), "resolved");
  EXPECT_EQ(outcome(refusedId), "agora_-2");
  EXPECT_EQ(outcome(cancelledId), "join_cancelled");

  std::map<int, int> answersPerId;
  for (const auto& a : h.outbound.answers()) {
    const int id = a.callId.get<int>();
    ++answersPerId[id];
    // Confirmed, refused or failed by the engine, or cancelled: nothing else.
    if (joinIds.contains(id) && !a.resolved) {
      EXPECT_TRUE(a.code == "join_cancelled" || a.code.starts_with("agora_"))
          << "join " << id << ": " << a.code;
    }
  }
  // The senders use ids 1 to 1200 (2 * 600) and the four calls above take 1201 to 1204, so 1204
  // distinct ids must have an answer.
  EXPECT_EQ(answersPerId.size(), static_cast<std::size_t>(lastId));
  for (const auto& [id, count] : answersPerId) EXPECT_EQ(count, 1) << "call " << id;
  EXPECT_EQ(shell::CallAudit::doubleAnswers(), doubleBefore);
  // The closing leave was the last call, so no engine may remain.
  EXPECT_FALSE(h.plugin->stateSnapshot().hasEngine);
}

}  // namespace
