// What every main loop keeps: tasks run later, on the loop's thread, in the order posted; timers
// fire on that thread only once added, a one-shot exactly once, a repeating one until it is
// invalidated from wherever; a scheduled timer lives on without its handle and is released
// once done. Each rule is shown by ordering (a later timer or a posted task as a fence), never
// by how long something took.
#include <array>
#include <atomic>
#include <barrier>
#include <future>

#include "tests/contract/MainLoopContract.h"

namespace brevora::contract {

// The driver comes from the test parameter and is built anew for each case, so no case inherits
// tasks or timers left by the one before it.
void MainLoopContract::SetUp() {
  driver_ = GetParam().make();
}

void MainLoopContract::TearDown() {
  driver_.reset();
}

// Runs inside the tasks and timer blocks under test. A call on the wrong thread is counted rather
// than asserted here, and the cases compare offLoopThread() with 0 at their end. The mutex is
// needed because the test's thread reads these records while the loop still writes them.
void MainLoopContract::note(const std::string& what) {
  const bool onLoop = onLoopThread();
  std::lock_guard lock(mutex_);
  sequence_.push_back(what);
  ++counts_[what];
  if (!onLoop) ++offLoopThread_;
}

// A label that was never noted answers 0. The lookup uses find because operator[] would insert an
// entry and cannot be used in a const method.
int MainLoopContract::count(const std::string& what) const {
  std::lock_guard lock(mutex_);
  auto it = counts_.find(what);
  return it == counts_.end() ? 0 : it->second;
}

std::vector<std::string> MainLoopContract::sequence() const {
  std::lock_guard lock(mutex_);
  return sequence_;
}

int MainLoopContract::offLoopThread() const {
  std::lock_guard lock(mutex_);
  return offLoopThread_;
}

// Hands the driver one kTick to pass as part of the polling, so waiting here is also what moves
// the driver's time on. The call is qualified because this member's name hides the free function.
bool MainLoopContract::eventually(const std::function<bool()>& done) {
  return contract::eventually(done, [this] { driver_->passTime(kTick); });
}

// Posts the task and blocks until it has returned, so results written through references can be
// read right after the call. It must not be called on the loop's own thread: the wait would hold
// up the very thread that has to run the task, and end in the abort below.
void MainLoopContract::onLoop(const std::function<void()>& task) {
  std::promise<void> ran;
  auto finished = ran.get_future();
  loop().dispatchAsync([&] {
    task();
    ran.set_value();
  });
  if (finished.wait_for(kDeadline) != std::future_status::ready) {
    ADD_FAILURE() << "the loop did not run a task in time";
    std::abort();  // the task refers to this frame
  }
}

// Reads a value on the loop's thread at a later point in timer order. The fence is a one-shot due
// after `ticks` ticks, so timers added earlier and due earlier have had their turn when it reads.
// With 3 ticks, a timer repeating every tick would have come due again before the read.
int MainLoopContract::atFence(const std::function<int()>& read, int ticks) {
  struct Fence {
    std::mutex mutex;
    bool fired = false;
    // A placeholder that callers never see: the method aborts unless fired is set, and fired and
    // value are written under one lock.
    int value = -1;
  };
  auto fence = std::make_shared<Fence>();
  auto timer = loop().timerWithTimeInterval(kTick * ticks, false, [fence, read] {
    // Read before the lock is taken, so the callback, which may lock the fixture's mutex through
    // count(), never runs with the fence's mutex held.
    const int value = read();
    std::lock_guard lock(fence->mutex);
    fence->fired = true;
    fence->value = value;
  });
  loop().addTimer(timer);
  const bool fired = eventually([&] {
    std::lock_guard lock(fence->mutex);
    return fence->fired;
  });
  if (!fired) {
    ADD_FAILURE() << "the fence timer never fired";
    std::abort();  // its block refers to the caller's frame
  }
  std::lock_guard lock(fence->mutex);
  return fence->value;
}

// Parks the loop inside a task and answers the function that frees it. It returns only once that
// task has been entered, so whatever the caller does next happens while the loop is busy. Call the
// function exactly once: a second call throws because the promise is already satisfied, and
// without a call the task keeps the gate alive and waits on.
std::function<void()> MainLoopContract::holdLoop() {
  struct Gate {
    std::promise<void> entered;
    std::promise<void> release;
    // Initialised from release, so it has to stay declared after it.
    std::shared_future<void> released = release.get_future().share();
  };
  auto gate = std::make_shared<Gate>();
  auto entered = gate->entered.get_future();
  loop().dispatchAsync([gate] {
    gate->entered.set_value();
    gate->released.wait();
  });
  if (entered.wait_for(kDeadline) != std::future_status::ready) {
    ADD_FAILURE() << "the loop never ran the holding task";
    std::abort();
  }
  return [gate] { gate->release.set_value(); };
}

namespace {

using platform::Timer;

// Posts 8 * 40 * 10 = 3200 tasks. Threads race within a round, so there only the order of each
// thread's own posts is checked; between rounds the barrier gives an order that holds across all
// threads.
TEST_P(MainLoopContract, TasksRunOnItsThreadInTheOrderPostedFromManyThreads) {
  constexpr int kThreads = 8;
  constexpr int kRounds = 40;
  constexpr int kPerRound = 10;
  struct Ran {
    std::mutex mutex;
    std::vector<std::array<int, 3>> order;  // round, thread, index
  };
  // Owned by the tasks as well, so one that runs after a failed assertion has ended the case still
  // has a record to write to.
  auto ran = std::make_shared<Ran>();
  {
    // A barrier between rounds: every post of a round happens before any post of the next.
    std::barrier rounds(kThreads);
    // Declared after the barrier and so destroyed before it; the threads use the barrier until
    // their last round.
    std::vector<Joining> posters;
    for (int t = 0; t < kThreads; ++t) {
      posters.emplace_back(std::thread([&, t] {
        for (int r = 0; r < kRounds; ++r) {
          for (int i = 0; i < kPerRound; ++i) {
            loop().dispatchAsync([this, ran, r, t, i] {
              note("task");
              std::lock_guard lock(ran->mutex);
              ran->order.push_back({r, t, i});
            });
          }
          rounds.arrive_and_wait();
        }
      }));
    }
  }
  constexpr int kTotal = kThreads * kRounds * kPerRound;
  ASSERT_TRUE(eventually([&] { return count("task") >= kTotal; }));

  std::lock_guard lock(ran->mutex);
  std::array<std::array<int, 2>, kThreads> last;
  // Below every real position, so a thread's first task, {0, 0}, passes the strict comparison.
  last.fill({-1, -1});
  int round = 0;
  // Rounds may repeat but never fall: 0, 0, 1, 0 fails at the last entry. Within a thread, arrays
  // compare round first and then index, so {2, 9} comes before {3, 0}, while a task that ran twice
  // fails because the comparison is strict.
  for (const auto& [r, t, i] : ran->order) {
    ASSERT_GE(r, round) << "a task of round " << r << " ran after one of round " << round;
    round = r;
    const std::array<int, 2> at{r, i};
    ASSERT_LT(last[t], at) << "thread " << t << ": its tasks ran out of order";
    last[t] = at;
  }
  EXPECT_EQ(offLoopThread(), 0);
}

TEST_P(MainLoopContract, ATaskPostedOnTheLoopRunsOnlyAfterTheCurrentOneReturns) {
  onLoop([this] {
    note("task begins");
    loop().dispatchAsync([this] { note("posted by the task"); });
    note("task ends");
  });
  // Waiting here before the timer is made keeps the two halves apart, so the six notes have only
  // one correct order.
  ASSERT_TRUE(eventually([&] { return count("posted by the task") >= 1; }));

  auto timer = loop().timerWithTimeInterval(kTick, false, [this] {
    note("timer begins");
    loop().dispatchAsync([this] { note("posted by the timer"); });
    note("timer ends");
  });
  loop().addTimer(timer);
  ASSERT_TRUE(eventually([&] { return count("posted by the timer") >= 1; }));

  EXPECT_EQ(sequence(),
            (std::vector<std::string>{"task begins", "task ends", "posted by the task",
                                      "timer begins", "timer ends", "posted by the timer"}));
  EXPECT_EQ(offLoopThread(), 0);
}

TEST_P(MainLoopContract, ATimerFiresOnlyOnceAddedAndThenOnTheLoopThread) {
  auto fromHere = loop().timerWithTimeInterval(kTick, false, [this] { note("added here"); });
  auto fromLoop = loop().timerWithTimeInterval(kTick, false, [this] { note("added on the loop"); });
  // Both timers exist but neither has been added. They have the fence's kind of interval and were
  // made before it, so a loop that scheduled timers on creation would show a count above 0.
  EXPECT_EQ(atFence([this] { return count("added here") + count("added on the loop"); }), 0);

  loop().addTimer(fromHere);
  onLoop([&] { loop().addTimer(fromLoop); });
  ASSERT_TRUE(
      eventually([&] { return count("added here") >= 1 && count("added on the loop") >= 1; }));
  EXPECT_EQ(offLoopThread(), 0);
}

TEST_P(MainLoopContract, ANonRepeatingTimerFiresExactlyOnce) {
  auto once = loop().timerWithTimeInterval(kTick, false, [this] { note("once"); });
  loop().addTimer(once);
  // Fired before the fence, and a repeat would have been due before it too.
  EXPECT_EQ(atFence([this] { return count("once"); }), 1);
  // This fence is scheduled only after the first has fired, which gives a timer that wrongly
  // repeats another chance to come due.
  EXPECT_EQ(atFence([this] { return count("once"); }), 1);
}

TEST_P(MainLoopContract, ARepeatingTimerFiresUntilInvalidatedFromWherever) {
  enum class From { ItsOwnBlock, AnotherThread, ALoopTask };
  const std::pair<From, const char*> cases[] = {
      {From::ItsOwnBlock, "invalidated inside its own block"},
      {From::AnotherThread, "invalidated from another thread"},
      {From::ALoopTask, "invalidated by a task on the loop"},
  };
  for (const auto& [from, name] : cases) {
    SCOPED_TRACE(name);
    struct State {
      std::atomic<int> fires{0};
      std::atomic<bool> invalidated{false};
      std::atomic<int> firesAfterInvalidation{0};
      std::mutex mutex;
      // Weak because the timer owns its block and the block owns this state. A strong pointer
      // would close the circle, and the token would never be released.
      std::weak_ptr<Timer> self;
    };
    auto state = std::make_shared<State>();
    // A probe for the block's lifetime. The block holds a copy and the test drops its own below,
    // so `released` expires only when the loop and the timer have let go of the block.
    auto token = std::make_shared<int>(0);
    const std::weak_ptr<int> released = token;
    auto timer = loop().timerWithTimeInterval(kTick, true, [this, state, token, from = from] {
      // The flag is set only after invalidate() has returned, so a fire that finds it set started
      // too late.
      if (state->invalidated) ++state->firesAfterInvalidation;
      note("repeating");
      if (++state->fires == 3 && from == From::ItsOwnBlock) {
        // The lock covers only the reading of self; it is dropped first so that invalidate() is
        // not called with the mutex held.
        std::unique_lock lock(state->mutex);
        auto self = state->self.lock();
        lock.unlock();
        self->invalidate();
        state->invalidated = true;
      }
    });
    {
      std::lock_guard lock(state->mutex);
      state->self = timer;
    }
    token.reset();
    loop().addTimer(timer);
    ASSERT_TRUE(eventually([&] { return state->fires >= 3; }));

    auto invalidate = [&] {
      timer->invalidate();
      state->invalidated = true;
    };
    switch (from) {
      case From::ItsOwnBlock:
        // The third fire raises the counter before it invalidates, so the wait for three fires can
        // end while invalidation is still to come.
        ASSERT_TRUE(eventually([&] { return state->invalidated.load(); }));
        break;
      case From::AnotherThread:
        std::thread(invalidate).join();
        break;
      case From::ALoopTask:
        onLoop(invalidate);
        break;
    }
    // Once invalidate returns the block is not running, wherever it was called from.
    int settled = -1;
    // Read by a task, which cannot overlap a block on the same thread, so a fire under way is
    // counted in full. If this reads 5, the fence after it must read 5 as well.
    onLoop([&] { settled = state->fires; });
    EXPECT_EQ(atFence([&] { return state->fires.load(); }), settled);
    EXPECT_EQ(state->firesAfterInvalidation, 0);
    if (from == From::ItsOwnBlock) {
      // Exact only here, because the block stops itself on its third fire. In the other cases more
      // fires may slip in between the wait and the invalidation.
      EXPECT_EQ(settled, 3);
    }

    // The test's last strong handle. From here on only the loop could keep the block, and with it
    // the token, alive.
    timer.reset();
    EXPECT_TRUE(eventually([&] { return released.expired(); })) << "the loop kept the timer";
  }
  EXPECT_EQ(offLoopThread(), 0);
}

// Invalidation from another thread while timers fire on the loop: each stops at once; a fire
// under way ends before invalidate returns.
TEST_P(MainLoopContract, TimersInvalidatedFromAnotherThreadWhileTheyFireStop) {
  constexpr int kTimers = 8;
  struct State {
    std::atomic<int> fires{0};
    std::atomic<bool> invalidated{false};
    std::atomic<int> firesAfterInvalidation{0};
  };
  std::vector<std::shared_ptr<State>> states;
  std::vector<std::shared_ptr<Timer>> timers;
  for (int i = 0; i < kTimers; ++i) {
    auto state = states.emplace_back(std::make_shared<State>());
    timers.push_back(loop().timerWithTimeInterval(kTick, true, [this, state] {
      if (state->invalidated) ++state->firesAfterInvalidation;
      ++state->fires;
      note("repeating");
    }));
    loop().addTimer(timers.back());
  }
  std::atomic<int> done{0};
  // Declared after states, timers and done, so on an early return it is destroyed before the
  // things its thread refers to.
  Joining invalidator(std::thread([&] {
    for (int i = 0; i < kTimers; ++i) {
      // Uses the free function without the driver's step, so time is passed only by the test's
      // thread. Two fires show that the timer was repeating before it is stopped. Giving up leaves
      // done below kTimers, which fails the wait below.
      if (!contract::eventually([&] { return states[i]->fires >= 2; })) return;
      timers[i]->invalidate();
      states[i]->invalidated = true;
      ++done;
    }
  }));
  // Time keeps passing while the other thread invalidates.
  ASSERT_TRUE(eventually([&] { return done == kTimers; }));
  invalidator.join();

  std::vector<int> settled(kTimers);
  // One task reads all the counters, so no timer block runs between two of the readings.
  onLoop([&] {
    for (int i = 0; i < kTimers; ++i) settled[i] = states[i]->fires;
  });
  for (int i = 0; i < kTimers; ++i) {
    SCOPED_TRACE(i);
    // Three ticks leave a timer that was not stopped several chances to raise its count above the
    // settled one.
    EXPECT_EQ(atFence([&] { return states[i]->fires.load(); }, 3), settled[i]);
    EXPECT_EQ(states[i]->firesAfterInvalidation, 0);
  }
  EXPECT_EQ(offLoopThread(), 0);
}

// A block under way when another thread invalidates its timer: invalidate returns only after the
// block has. The block watches for that return for a while; a loop that let it return early is
// caught, one that waits passes however slow the machine.
TEST_P(MainLoopContract, InvalidateFromAnotherThreadWaitsForTheFireUnderWay) {
  // The flags form a handshake: the block sets entered, the other thread then sets invalidating
  // and calls invalidate(), and sets returned once that call is over.
  struct State {
    std::atomic<bool> entered{false};
    std::atomic<bool> invalidating{false};
    std::atomic<bool> returned{false};
    std::atomic<bool> returnedWhileRunning{false};
    std::atomic<int> fires{0};
  };
  auto state = std::make_shared<State>();
  auto timer = loop().timerWithTimeInterval(kTick, true, [state] {
    // Only the first fire takes part in the handshake. Later ones still count, so the final check
    // for exactly one fire also catches a repeat after the invalidation.
    if (state->fires++ > 0) return;
    state->entered = true;
    auto waitFor = [](const std::atomic<bool>& flag, std::chrono::milliseconds limit) {
      const auto until = std::chrono::steady_clock::now() + limit;
      while (!flag && std::chrono::steady_clock::now() < until) std::this_thread::yield();
      return flag.load();
    };
    // Holds the loop inside the block until the other thread is about to invalidate. The limit
    // keeps a failed handshake from blocking the loop for good.
    if (!waitFor(state->invalidating, std::chrono::seconds(30))) return;
    // If invalidate() waits for the block, returned cannot be set while this line runs: the full
    // 300 ms pass and the answer is false. True means the call came back during the block.
    state->returnedWhileRunning = waitFor(state->returned, std::chrono::milliseconds(300));
  });
  loop().addTimer(timer);
  Joining invalidator(std::thread([state, timer] {
    if (!contract::eventually([&] { return state->entered.load(); })) return;
    state->invalidating = true;
    timer->invalidate();
    state->returned = true;
  }));
  ASSERT_TRUE(eventually([&] { return state->returned.load(); }));
  invalidator.join();
  EXPECT_FALSE(state->returnedWhileRunning) << "invalidate returned while the block still ran";
  EXPECT_EQ(state->fires, 1);
}

TEST_P(MainLoopContract, AScheduledTimerWhoseHandleWasDroppedStillFires) {
  for (bool repeats : {false, true}) {
    SCOPED_TRACE(repeats ? "repeating, invalidates itself on its third fire" : "one-shot");
    struct State {
      std::atomic<int> fires{0};
      std::mutex mutex;
      std::weak_ptr<Timer> self;
    };
    // The state outlives the timer's handle, and through its weak pointer the block can reach its
    // own timer without keeping it alive.
    auto state = std::make_shared<State>();
    auto token = std::make_shared<int>(0);
    const std::weak_ptr<int> released = token;
    {
      auto timer = loop().timerWithTimeInterval(kTick, repeats, [this, state, token, repeats] {
        note("dropped");
        if (++state->fires == 3 && repeats) {
          std::unique_lock lock(state->mutex);
          auto self = state->self.lock();  // held by the loop alone
          lock.unlock();
          if (self) self->invalidate();
        }
      });
      {
        std::lock_guard lock(state->mutex);
        state->self = timer;
      }
      // The test's only handle goes at the end of this scope, so from then on the loop alone has
      // to keep the timer.
      loop().addTimer(timer);
    }
    token.reset();
    // The one-shot ends by itself after 1 fire, the repeating one at 3, where its block
    // invalidates it. The fence then shows that no further fire follows.
    const int expected = repeats ? 3 : 1;
    ASSERT_TRUE(eventually([&] { return state->fires >= expected; }));
    EXPECT_EQ(atFence([&] { return state->fires.load(); }), expected);
    EXPECT_TRUE(eventually([&] { return released.expired(); })) << "the loop kept the timer";
  }
  EXPECT_EQ(offLoopThread(), 0);
}

// Runs six combinations against one shared count of "fired", which has to stay 0 throughout, so a
// stray fire also fails the combinations after it.
TEST_P(MainLoopContract, AnInvalidatedTimerNeverFires) {
  enum class When { BeforeItIsAdded, AfterItIsAddedFromAnotherThread, AfterItIsAddedOnTheLoop };
  const std::pair<When, const char*> cases[] = {
      {When::BeforeItIsAdded, "invalidated before it is added"},
      {When::AfterItIsAddedFromAnotherThread, "added, then invalidated from another thread"},
      {When::AfterItIsAddedOnTheLoop, "added, then invalidated in the same loop task"},
  };
  for (bool repeats : {false, true}) {
    for (const auto& [when, name] : cases) {
      SCOPED_TRACE(std::string(name) + (repeats ? ", repeating" : ", one-shot"));
      auto token = std::make_shared<int>(0);
      const std::weak_ptr<int> released = token;
      auto timer = loop().timerWithTimeInterval(kTick, repeats, [this, token] { note("fired"); });
      token.reset();
      switch (when) {
        case When::BeforeItIsAdded:
          timer->invalidate();
          // Adding a timer that is already invalid must neither schedule it nor leave the loop
          // holding it.
          loop().addTimer(timer);
          break;
        case When::AfterItIsAddedFromAnotherThread: {
          // The loop is busy meanwhile, so the timer cannot have fired before it is invalidated.
          auto release = holdLoop();
          loop().addTimer(timer);
          timer->invalidate();
          // Must come before the fence below, whose timer cannot fire while the loop is held.
          release();
          break;
        }
        case When::AfterItIsAddedOnTheLoop:
          // Both calls sit in one task, so the loop has no chance to fire the timer between them.
          onLoop([&] {
            loop().addTimer(timer);
            timer->invalidate();
          });
          break;
      }
      EXPECT_EQ(atFence([this] { return count("fired"); }), 0);
      timer.reset();
      EXPECT_TRUE(eventually([&] { return released.expired(); })) << "the loop kept the timer";
    }
  }
}

}  // namespace
}  // namespace brevora::contract
