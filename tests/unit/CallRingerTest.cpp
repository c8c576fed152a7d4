// The call screen's ringer against feedbackd on a private bus (the real one, and a stand-in for
// one on a device with a vibrator, whose events run until ended), with a recording player for
// the ringtone: feedbackd's event where it rings, the ringtone where it cannot, nothing at the
// silent profile, a daemon that never answers, and nothing left ringing once it is silenced.
#include "platform/linux/CallRinger.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "platform/sim/SimAudio.h"
#include "tests/contract/ContractSupport.h"
#include "tests/support/glib/FeedbackBus.h"

namespace platform::linux_ring {
namespace {

using brevora::contract::eventually;
using brevora::test::FeedbackBus;

class CallRingerTest : public testing::Test {
 protected:
  std::unique_ptr<CallRinger> ringer(int answerWithinMs = 2000, int gaveNothingWithinMs = 1000) {
    RingerSettings settings;
    settings.appId = "org.brevora.Test";
    settings.ringtone = [] { return std::vector<std::uint8_t>{'R', 'I', 'F', 'F'}; };
    settings.players = std::shared_ptr<AudioPlayerFactory>(std::shared_ptr<void>(), &players_);
    settings.feedbackdAnswerWithinMs = answerWithinMs;
    settings.feedbackdGaveNothingWithinMs = gaveNothingWithinMs;
    return std::make_unique<CallRinger>(std::move(settings));
  }
  bool reaches(CallRinger& ringer, const std::string& state) {
    return eventually([&] { return ringer.state() == state; });
  }
  std::vector<std::string> playerOps() {
    std::vector<std::string> ops;
    for (const auto& e : recorder_.of("player")) ops.push_back(e["op"].get<std::string>());
    return ops;
  }

  FeedbackBus bus_;
  platform::sim::CallRecorder recorder_;
  platform::sim::SimAudioPlayerFactory players_{recorder_};
};

TEST_F(CallRingerTest, FeedbackdRingsTheIncomingCallEventUntilItIsSilenced) {
  bus_.startStandIn();
  auto r = ringer();
  r->setRinging(true);
  r->setRinging(true);  // said again: nothing more
  ASSERT_TRUE(reaches(*r, "Feedback"));
  bus_.fence();
  const auto triggers = bus_.triggers();
  ASSERT_EQ(triggers.size(), 1U);
  EXPECT_EQ(triggers[0].event, "phone-incoming-call");
  EXPECT_EQ(triggers[0].appId, "org.brevora.Test");
  EXPECT_EQ(triggers[0].timeout, 0) << "until ended";
  EXPECT_TRUE(triggers[0].hints.empty()) << "the user's own profile and theme";
  ASSERT_TRUE(triggers[0].id);
  const auto from = bus_.messages().size();
  r->setRinging(false);
  ASSERT_TRUE(reaches(*r, "Silent"));
  bus_.fence();
  EXPECT_TRUE(bus_.endedBetween(*triggers[0].id, from, bus_.messages().size()));
  EXPECT_TRUE(playerOps().empty()) << "feedbackd rang; the ringtone did not";
}

TEST_F(CallRingerTest, AtTheSilentProfileNothingRingsAndAtAQuietOneFeedbackdDecides) {
  bus_.startStandIn();
  bus_.setProfile("silent");
  auto r = ringer();
  r->setRinging(true);
  ASSERT_TRUE(reaches(*r, "Muted"));
  r->setRinging(false);
  ASSERT_TRUE(reaches(*r, "Silent"));
  bus_.setProfile("quiet");
  r->setRinging(true);
  ASSERT_TRUE(reaches(*r, "Feedback"));
  r->setRinging(false);
  ASSERT_TRUE(reaches(*r, "Silent"));
  bus_.fence();
  EXPECT_EQ(bus_.triggers().size(), 1U);
  EXPECT_TRUE(playerOps().empty());
}

TEST_F(CallRingerTest, WithoutFeedbackdTheRingtoneLoopsUntilSilenced) {
  struct Case {
    const char* name;
    std::function<void()> arrange;
  };
  const Case cases[] = {
      {"no feedbackd on the bus", [] {}},
      {"a feedbackd that never answers", [&] { bus_.startStandIn(/*hangs=*/true); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.arrange();
    recorder_.clear();
    auto r = ringer(/*answerWithinMs=*/300);
    r->setRinging(true);
    ASSERT_TRUE(reaches(*r, "Ringtone"));
    EXPECT_EQ(players_.playing(), 1);
    r->setRinging(false);
    ASSERT_TRUE(reaches(*r, "Silent"));
    EXPECT_EQ(players_.playing(), 0);
    EXPECT_EQ(players_.alive(), 0);
    const auto args = recorder_.of("player", "setNumberOfLoops");
    ASSERT_EQ(args.size(), 1U);
    EXPECT_EQ(args[0]["args"][0], -1);
    EXPECT_NEAR(recorder_.of("player", "setVolume").at(0)["args"][0].get<double>(), 0.82, 1e-6);
  }
}

// An event feedbackd ends by itself is rung again, unless it ended so soon that feedbackd had
// nothing to give: then the ringtone stands in at the full profile and nothing at a quiet one.
// The threshold is set far to one side or the other, so nothing depends on how soon it came.
TEST_F(CallRingerTest, AnEventFeedbackdEndsByItselfIsRungAgainOrStoodInFor) {
  bus_.startStandIn();
  struct Case {
    const char* name;
    const char* profile;
    int gaveNothingWithinMs;
    const char* then;
  };
  const Case cases[] = {
      {"after a while", "full", 0, "Feedback"},
      {"at once, at the full profile", "full", 600000, "Ringtone"},
      {"at once, at a quiet profile", "quiet", 600000, "Muted"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    bus_.setProfile(c.profile);
    bus_.fence();
    const auto before = bus_.triggers().size();
    auto r = ringer(2000, c.gaveNothingWithinMs);
    r->setRinging(true);
    ASSERT_TRUE(reaches(*r, "Feedback"));
    bus_.fence();
    const auto first = bus_.triggers().at(before);
    bus_.endStandInEvent(*first.id);
    if (std::string(c.then) == "Feedback") {
      ASSERT_TRUE(eventually([&] {
        bus_.fence();
        return bus_.triggers().size() == before + 2 && bus_.triggers().back().id;
      }));
    }
    ASSERT_TRUE(reaches(*r, c.then));
    r->setRinging(false);
    ASSERT_TRUE(reaches(*r, "Silent"));
  }
}

TEST_F(CallRingerTest, GoingWhileItRingsEndsWhatRings) {
  bus_.startStandIn();
  {
    auto r = ringer();
    r->setRinging(true);
    ASSERT_TRUE(reaches(*r, "Feedback"));
  }
  bus_.fence();
  const auto triggers = bus_.triggers();
  ASSERT_EQ(triggers.size(), 1U);
  EXPECT_TRUE(bus_.endedBetween(*triggers[0].id, 0, bus_.messages().size()));
  {
    bus_.stopStandIn();
    auto r = ringer(300);
    r->setRinging(true);
    ASSERT_TRUE(reaches(*r, "Ringtone"));
  }
  EXPECT_EQ(players_.alive(), 0);
}

TEST_F(CallRingerTest, TheRealFeedbackdIsGivenTheIncomingCallEventAndLetsGoOfIt) {
  bus_.startFeedbackd();
  auto r = ringer();
  r->setRinging(true);
  ASSERT_TRUE(eventually([&] {
    bus_.fence();
    return !bus_.triggers().empty() && bus_.triggers()[0].answered;
  }));
  const auto trigger = bus_.triggers()[0];
  EXPECT_EQ(trigger.event, "phone-incoming-call");
  ASSERT_TRUE(trigger.id);
  r->setRinging(false);
  ASSERT_TRUE(reaches(*r, "Silent"));
  bus_.fence();
  // Ended by us, or by feedbackd where it had nothing to play on this machine.
  EXPECT_TRUE(bus_.endedBetween(*trigger.id, 0, bus_.messages().size()));
  EXPECT_EQ(players_.playing(), 0);
}

}  // namespace
}  // namespace platform::linux_ring
