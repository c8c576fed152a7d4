// The vibration through feedbackd, watched from a monitor on a private session bus: what each
// trigger asks of feedbackd, feedbackd absent or restarted, no session bus at all, and nothing
// left behind once the vibration goes.
#include "platform/linux/FeedbackVibration.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tests/contract/ContractSupport.h"
#include "tests/support/ScopedEnv.h"
#include "tests/support/TempDir.h"
#include "tests/support/glib/FeedbackBus.h"

namespace platform::linux_feedback {
namespace {

using brevora::contract::eventually;
using brevora::test::FeedbackBus;
using brevora::test::FeedbackTrigger;

std::size_t threadCount() {
  std::size_t count = 0;
  for ([[maybe_unused]] const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    ++count;
  }
  return count;
}

// Triggers until `done` holds: a trigger sent while feedbackd was away does nothing, so the next
// one has to follow.
std::vector<std::string> threadNames() {
  std::vector<std::string> names;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(task.path() / "comm");
    std::string name;
    std::getline(comm, name);
    names.push_back(name);
  }
  return names;
}

// No vibration worker is left and no thread more than `count`. A joined thread can stay listed
// a moment while the kernel lets it go, hence the wait.
bool threadsBackTo(std::size_t count) {
  return eventually([&] {
    const auto names = threadNames();
    return names.size() <= count &&
           std::find(names.begin(), names.end(), "vibration") == names.end();
  });
}

std::string names() {
  std::string all;
  for (const auto& name : threadNames()) all += name + " ";
  return all;
}

bool triggerUntil(FeedbackVibration& vibration, const std::function<bool()>& done) {
  return eventually(done, [&] {
    vibration.playSystemSound(kSystemSoundVibrate);
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  });
}

bool answeredBy(const FeedbackBus& bus, const std::string& owner) {
  for (const auto& trigger : bus.triggers()) {
    if (trigger.answeredBy == owner) return true;
  }
  return false;
}

class FeedbackVibrationTest : public testing::Test {
 protected:
  FeedbackBus bus_;
};

TEST_F(FeedbackVibrationTest, EachTriggerIsOneShortHapticOnlyEventAndEndsThePreviousFirst) {
  const std::string owner = bus_.startFeedbackd();
  EXPECT_EQ(FeedbackVibration::unavailable(), std::nullopt);
  constexpr std::size_t kTriggers = 5;
  {
    FeedbackVibration vibration;
    for (std::size_t k = 1; k <= kTriggers; ++k) {
      for (std::uint32_t other : {0U, 1000U, 0xFFFFFFFFU}) vibration.playSystemSound(other);
      vibration.playSystemSound(kSystemSoundVibrate);
      ASSERT_TRUE(eventually([&] {
        const auto triggers = bus_.triggers();
        return triggers.size() == k && triggers.back().answered;
      })) << "trigger "
          << k;
    }
  }
  bus_.fence();
  const auto triggers = bus_.triggers();
  ASSERT_EQ(triggers.size(), kTriggers);  // other sounds asked for nothing
  const std::size_t end = bus_.messages().size();
  for (std::size_t k = 0; k < triggers.size(); ++k) {
    SCOPED_TRACE(k);
    const FeedbackTrigger& trigger = triggers[k];
    EXPECT_EQ(trigger.appId, "org.brevora.Brevora");
    EXPECT_EQ(trigger.event, "phone-incoming-call");
    EXPECT_EQ(trigger.hints, std::vector<std::string>{"profile=quiet"});
    EXPECT_EQ(trigger.timeout, 1);
    ASSERT_TRUE(trigger.id.has_value());
    EXPECT_EQ(trigger.answeredBy, owner);
    // Ended before the next one was asked for; the last one by the time the vibration was gone.
    const std::size_t next = k + 1 < triggers.size() ? triggers[k + 1].at : end;
    EXPECT_TRUE(bus_.endedBetween(*trigger.id, trigger.at, next));
  }
}

// Without a vibrator feedbackd ends every event at once, so ending them is shown on a stand-in
// whose events run until ended: before the next one, and when the vibration goes.
TEST_F(FeedbackVibrationTest, AnEventStillRunningIsEndedBeforeTheNextEvenUnderAStormAndAtTheEnd) {
  const std::string owner = bus_.startStandIn();
  // Every trigger recorded before `end` was answered by the stand-in and ended before the next
  // one (the last before `end`).
  auto expectEachEnded = [&](std::size_t end) {
    const auto triggers = bus_.triggers();
    for (std::size_t k = 0; k < triggers.size() && triggers[k].at < end; ++k) {
      SCOPED_TRACE(k);
      ASSERT_TRUE(triggers[k].id.has_value());
      EXPECT_EQ(triggers[k].answeredBy, owner);
      const std::size_t next =
          k + 1 < triggers.size() && triggers[k + 1].at < end ? triggers[k + 1].at : end;
      EXPECT_TRUE(bus_.endedBetween(*triggers[k].id, triggers[k].at, next));
    }
  };
  {
    FeedbackVibration oneByOne;
    for (std::size_t k = 1; k <= 3; ++k) {
      oneByOne.playSystemSound(kSystemSoundVibrate);
      ASSERT_TRUE(eventually([&] {
        const auto triggers = bus_.triggers();
        return triggers.size() == k && triggers.back().answered;
      }));
    }
  }  // the third still runs here
  bus_.fence();
  ASSERT_EQ(bus_.triggers().size(), 3U);
  expectEachEnded(bus_.messages().size());

  {
    FeedbackVibration stormy;
    std::vector<std::thread> callers;
    for (int t = 0; t < 8; ++t) {
      callers.emplace_back([&] {
        for (int i = 0; i < 50; ++i) stormy.playSystemSound(kSystemSoundVibrate);
      });
    }
    for (auto& caller : callers) caller.join();
    // The storm's last call left a trigger to hand over, so it rings at least once.
    ASSERT_TRUE(eventually([&] { return bus_.triggers().size() > 3; }));
  }
  bus_.fence();
  EXPECT_LE(bus_.triggers().size(), 3U + 8U * 50);  // coalesced, never more often than asked
  expectEachEnded(bus_.messages().size());
}

TEST_F(FeedbackVibrationTest, FeedbackdAbsentGoneOrBackNeverFailsAndTheNextTriggerReachesIt) {
  // Nothing owns the name yet (and nothing can start it): triggers are refused by the bus.
  EXPECT_EQ(FeedbackVibration::unavailable(), std::nullopt);
  FeedbackVibration vibration;
  ASSERT_TRUE(triggerUntil(vibration, [&] {
    const auto triggers = bus_.triggers();
    return !triggers.empty() && triggers.back().answered;
  }));
  for (const auto& trigger : bus_.triggers()) EXPECT_EQ(trigger.id, std::nullopt);

  const std::string first = bus_.startFeedbackd();
  EXPECT_TRUE(triggerUntil(vibration, [&] { return answeredBy(bus_, first); }));

  bus_.stopFeedbackd();
  for (int i = 0; i < 20; ++i) vibration.playSystemSound(kSystemSoundVibrate);

  const std::string second = bus_.startFeedbackd();
  ASSERT_NE(second, first);
  EXPECT_TRUE(triggerUntil(vibration, [&] { return answeredBy(bus_, second); }));
}

TEST_F(FeedbackVibrationTest, AStuckFeedbackdHoldsUpNoCallerAndNotTheEnd) {
  bus_.startStandIn(/*hangs=*/true);
  const std::size_t before = threadCount();
  {
    FeedbackVibration vibration;
    vibration.playSystemSound(kSystemSoundVibrate);
    ASSERT_TRUE(eventually([&] { return !bus_.triggers().empty(); }));
    for (int i = 0; i < 100; ++i) vibration.playSystemSound(kSystemSoundVibrate);
  }  // gives up on the unanswered call instead of waiting out D-Bus's own timeout
  bus_.fence();
  EXPECT_EQ(bus_.triggers().size(), 1U);  // the rest waited behind it and went with it
  EXPECT_FALSE(bus_.triggers().front().answered);
  EXPECT_TRUE(threadsBackTo(before)) << names();
}

TEST_F(FeedbackVibrationTest, DestructionLeavesNoThread) {
  bus_.startFeedbackd();
  // GLib starts its own D-Bus thread once per process and keeps it: let that happen first.
  {
    FeedbackVibration warmUp;
    ASSERT_TRUE(triggerUntil(warmUp, [&] { return !bus_.triggers().empty(); }));
  }
  const std::size_t before = threadCount();
  {
    FeedbackVibration idle;  // made and gone without a trigger
  }
  EXPECT_TRUE(threadsBackTo(before)) << names();
  {
    FeedbackVibration vibration;
    FeedbackVibration sharing;  // a second one at the same time shares the first's worker
    const std::size_t seen = bus_.triggers().size();
    ASSERT_TRUE(triggerUntil(sharing, [&] { return bus_.triggers().size() > seen; }));
    for (int i = 0; i < 50; ++i) vibration.playSystemSound(kSystemSoundVibrate);
  }
  EXPECT_TRUE(threadsBackTo(before)) << names();
}

using brevora::test::ScopedEnv;

TEST(FeedbackVibrationWithoutBus, SaysWhyAndAVibrationMadeAnywayDoesNothingAndReturns) {
  brevora::test::TempDir dir("brevora-nobus");
  const std::string missing = (dir.path() / "no-socket").string();
  const std::string notASocket = (dir.path() / "file").string();
  { std::ofstream(notASocket) << "x"; }
  struct Case {
    const char* name;
    std::optional<std::string> address;
    const char* why;
  };
  const std::vector<Case> cases = {
      {"unset", std::nullopt, "DBUS_SESSION_BUS_ADDRESS is not set"},
      {"empty", "", "DBUS_SESSION_BUS_ADDRESS is not set"},
      {"nothing listens", "unix:path=" + missing, "no session bus at unix:path="},
      {"not a socket", "unix:path=" + notASocket, "no session bus at unix:path="},
      {"not an address", "nonsense", "no session bus at nonsense"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedEnv env("DBUS_SESSION_BUS_ADDRESS", c.address);
    const auto why = FeedbackVibration::unavailable();
    ASSERT_TRUE(why.has_value());
    EXPECT_NE(why->find(c.why), std::string::npos) << *why;
    const std::size_t before = threadCount();
    {
      FeedbackVibration vibration;
      for (int i = 0; i < 100; ++i) vibration.playSystemSound(kSystemSoundVibrate);
    }
    EXPECT_TRUE(threadsBackTo(before)) << names();
  }
}

}  // namespace
}  // namespace platform::linux_feedback
