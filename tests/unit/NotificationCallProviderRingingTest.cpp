// The call screen's ringing and its missed calls, with a recording ringer: it rings from the
// report until each way a call stops ringing, keeps ringing while another call rings, gives up
// past its limits, leaves a missed-call notice where a call was missed, and rings nothing while
// the server is told not to disturb.
#include <gtest/gtest.h>

#include "platform/RunLoop.h"
#include "tests/unit/NotificationFixture.h"

namespace platform::linux_notify {
namespace {

class NotificationRinging : public NotificationCallProviderTest {
 protected:
  // What the ringer was told since `from` entries.
  std::vector<std::string> saidSince(std::size_t from) {
    settle();
    const auto all = ringer_->said();
    return std::vector<std::string>(all.begin() + static_cast<std::ptrdiff_t>(from), all.end());
  }
  bool missedShownFor(const std::string& name) {
    return eventually(
        [&] { return server_.shownWithSummary("Missed call from " + name).has_value(); });
  }
};

TEST_F(NotificationRinging, RingsFromTheReportUntilEachWayTheCallStopsRinging) {
  struct Case {
    const char* name;
    std::function<void(const Uuid& uuid, std::uint32_t id)> stop;
    bool missed;  // a missed-call notice is left in its place
  };
  const Case cases[] = {
      {"Answer", [&](const Uuid&, std::uint32_t id) { server_.invokeAction(id, "answer"); }, false},
      {"answered by the application",
       [&](const Uuid& u, std::uint32_t) { provider_->answerCall(u); }, false},
      {"Decline", [&](const Uuid&, std::uint32_t id) { server_.invokeAction(id, "decline"); },
       false},
      {"put away",
       [&](const Uuid&, std::uint32_t id) { server_.close(id, CloseReason::Dismissed); }, false},
      {"unanswered (the ring timeout)",
       [&](const Uuid& u, std::uint32_t) {
         provider_->reportCallEnded(u, CallEndedReason::Unanswered);
       },
       true},
      {"ended by its caller",
       [&](const Uuid& u, std::uint32_t) {
         provider_->reportCallEnded(u, CallEndedReason::RemoteEnded);
       },
       true},
      {"answered elsewhere",
       [&](const Uuid& u, std::uint32_t) {
         provider_->reportCallEnded(u, CallEndedReason::AnsweredElsewhere);
       },
       false},
      {"declined elsewhere",
       [&](const Uuid& u, std::uint32_t) {
         provider_->reportCallEnded(u, CallEndedReason::DeclinedElsewhere);
       },
       false},
      {"failed",
       [&](const Uuid& u, std::uint32_t) {
         provider_->reportCallEnded(u, CallEndedReason::Failed);
       },
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto before = ringer_->said().size();
    const Uuid uuid = Uuid::random();
    ASSERT_EQ(report(uuid, c.name), std::nullopt);
    const auto ringing = shownFor(c.name);
    ASSERT_TRUE(ringing);
    EXPECT_EQ(saidSince(before), std::vector<std::string>{"ring"});
    c.stop(uuid, ringing->id);
    ASSERT_TRUE(eventually([&] { return !ringer_->ringing(); }));
    EXPECT_EQ(saidSince(before), (std::vector<std::string>{"ring", "silence"}));
    if (c.missed) {
      ASSERT_TRUE(missedShownFor(c.name));
      EXPECT_FALSE(server_.shownWithSummary(c.name));
    } else {
      EXPECT_FALSE(server_.shownWithSummary("Missed call from " + std::string(c.name)));
    }
    // Whatever is left goes before the next case.
    provider_->reportCallEnded(uuid, CallEndedReason::DeclinedElsewhere);
    for (const auto& [id, shown] : server_.shown()) server_.close(id, CloseReason::Dismissed);
    ASSERT_TRUE(eventually([&] { return server_.shown().empty(); }));
    settle();
  }
}

TEST_F(NotificationRinging, RingsWhileAnyCallRingsAndAnAnsweredOneEndsNeverMissed) {
  const Uuid first = Uuid::random();
  const Uuid second = Uuid::random();
  ASSERT_EQ(report(first, "First"), std::nullopt);
  ASSERT_EQ(report(second, "Second"), std::nullopt);
  server_.invokeAction(shownFor("First")->id, "answer");
  ASSERT_TRUE(shownFor("First", ongoing));
  settle();
  EXPECT_EQ(ringer_->said(), std::vector<std::string>{"ring"}) << "the second call still rings";
  provider_->reportCallEnded(second, CallEndedReason::RemoteEnded);
  ASSERT_TRUE(missedShownFor("Second"));
  EXPECT_EQ(saidSince(0), (std::vector<std::string>{"ring", "silence"}));
  // The answered call ended by its caller was taken: no notice.
  provider_->reportCallEnded(first, CallEndedReason::RemoteEnded);
  ASSERT_TRUE(eventually([&] { return !server_.shownWithSummary("First"); }));
  settle();
  EXPECT_FALSE(server_.shownWithSummary("Missed call from First"));
}

TEST_F(NotificationRinging, TheMissedCallNoticeReplacesTheCallAndAClickRaisesTheWindow) {
  const Uuid uuid = Uuid::random();
  ASSERT_EQ(report(uuid, "Ada"), std::nullopt);
  const auto ringing = shownFor("Ada");
  ASSERT_TRUE(ringing);
  provider_->reportCallEnded(uuid, CallEndedReason::Unanswered);
  ASSERT_TRUE(missedShownFor("Ada"));
  const auto notice = *server_.shownWithSummary("Missed call from Ada");
  EXPECT_EQ(notice.id, ringing->id) << "in the call's place";
  EXPECT_EQ(notice.body, "+15550100");
  EXPECT_EQ(notice.hint("category"), "'call.unanswered'");
  EXPECT_EQ(notice.hint("urgency"), "byte 0x01");
  EXPECT_EQ(notice.hint("resident"), "");
  EXPECT_EQ(notice.actionKeys(), std::vector<std::string>{"default"});
  server_.invokeAction(notice.id, "default", "token-7");
  EXPECT_TRUE(recorded("raise 'token-7'"));
  // A click that was on its way to the ringing call answers nothing now.
  server_.invokeAction(notice.id, "answer");
  settle();
  EXPECT_EQ(record_.entries(), std::vector<std::string>{"raise 'token-7'"});
  // Put away, it is gone; and the factory going leaves a notice that is still shown alone.
  server_.close(notice.id, CloseReason::Dismissed);
  settle();
  EXPECT_TRUE(server_.closeCalls().empty());
}

TEST_F(NotificationRinging, ACallThatNeverRangIsShownMissedOnlyAndCountsAgainstNoLimit) {
  provider_ = makeProvider(1);
  const Uuid stale = Uuid::random();
  CallUpdate update;
  update.remoteHandle = Handle{HandleType::PhoneNumber, "+15550100"};
  update.localizedCallerName = "Late";
  provider_->reportMissedCall(stale, update);
  ASSERT_TRUE(missedShownFor("Late"));
  const auto notice = *server_.shownWithSummary("Missed call from Late");
  const Uuid now = Uuid::random();
  EXPECT_EQ(report(now, "Now"), std::nullopt);  // the one call allowed
  settle();
  EXPECT_EQ(ringer_->said(), std::vector<std::string>{"ring"}) << "only the call that came now";
  // The same call pushed again later rings in the notice's place.
  provider_->reportCallEnded(now, CallEndedReason::DeclinedElsewhere);
  ASSERT_EQ(report(stale, "Late"), std::nullopt);
  const auto again = shownFor("Late");
  ASSERT_TRUE(again);
  EXPECT_EQ(again->id, notice.id);
  EXPECT_FALSE(server_.shownWithSummary("Missed call from Late"));
}

TEST_F(NotificationRinging, DoNotDisturbShowsTheCallWithoutRinging) {
  server_.setInhibited(true);
  settle();
  const Uuid uuid = Uuid::random();
  ASSERT_EQ(report(uuid, "Ada"), std::nullopt);
  ASSERT_TRUE(shownFor("Ada"));
  settle();
  EXPECT_TRUE(ringer_->said().empty());
  server_.setInhibited(false);
  ASSERT_TRUE(eventually([&] { return ringer_->ringing(); }));
  server_.setInhibited(true);
  ASSERT_TRUE(eventually([&] { return !ringer_->ringing(); }));
  // A server that no longer offers the property disturbs; so does a new one without it.
  server_.setInhibited(std::nullopt);
  ASSERT_TRUE(eventually([&] { return ringer_->ringing(); }));
  server_.setInhibited(true);
  ASSERT_TRUE(eventually([&] { return !ringer_->ringing(); }));
  server_.stop();
  server_.setInhibited(std::nullopt);
  server_.start();
  ASSERT_TRUE(eventually([&] { return ringer_->ringing(); }));
  EXPECT_EQ(saidSince(0), (std::vector<std::string>{"ring", "silence", "ring", "silence", "ring"}));
}

// The limits are the call screen's own: past them it gives up without anybody's word. A small
// limit stands in for the ten minutes and thirty seconds of the product, one at a time, so
// nothing depends on which of two comes first.
TEST_F(NotificationRinging, PastItsLimitsTheCallScreenGivesUp) {
  // A delegate whose loop never runs: the requests handed to it are never carried out.
  platform::RunLoop stuck(platform::RunLoop::Clock::Real);
  {
    SCOPED_TRACE("an answer nobody carries out in time");
    CallLimits limits;
    limits.request = std::chrono::milliseconds(300);
    factory_ = std::make_unique<NotificationCallProviderFactory>(main_.loop(), settings(limits));
    provider_ = factory_->initWithConfiguration(ProviderConfiguration("Brevora"));
    provider_->setDelegate(delegate_, stuck);
    ASSERT_EQ(report(Uuid::random(), "Asked"), std::nullopt);
    server_.invokeAction(shownFor("Asked")->id, "answer");
    ASSERT_TRUE(eventually([&] { return ringer_->said().size() >= 3; }));
    EXPECT_EQ(saidSince(0), (std::vector<std::string>{"ring", "silence", "ring"}));
    EXPECT_TRUE(shownFor("Asked", [](const NotifyCall& call) { return !ongoing(call); }));
  }
  {
    SCOPED_TRACE("a call nobody ends");
    CallLimits limits;
    limits.ringing = std::chrono::milliseconds(300);
    provider_.reset();
    factory_ = std::make_unique<NotificationCallProviderFactory>(main_.loop(), settings(limits));
    provider_ = factory_->initWithConfiguration(ProviderConfiguration("Brevora"));
    provider_->setDelegate(delegate_, stuck);
    const auto before = ringer_->said().size();
    ASSERT_EQ(report(Uuid::random(), "Rung out"), std::nullopt);
    ASSERT_TRUE(missedShownFor("Rung out"));
    EXPECT_EQ(saidSince(before), (std::vector<std::string>{"ring", "silence"}));
  }
  EXPECT_TRUE(record_.entries().empty());
  provider_.reset();
  factory_.reset();
}

}  // namespace
}  // namespace platform::linux_notify
