// The call provider on desktop notifications, against a recording notification server on a
// private bus: what an incoming call's notification carries, the clicks on it (Answer, Decline,
// Hang up, the notification itself), what the server closes on its own, the configuration's
// limits, a server that restarts, and what ending a call or the factory leaves behind.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>

#include "tests/unit/NotificationFixture.h"

namespace platform::linux_notify {
namespace {

// Runs the call provider against a recording notification server, in both directions. A report()
// goes out over the bus and is looked up on the server by its summary; clicks and closes made on
// the server come back as delegate requests, audio changes and window raises, which record_ keeps
// in order as text. What happens on other threads is awaited with eventually(), shownFor() or
// recorded(), while settle() comes before checks that something did not happen. The last two tests
// do without the fixture, as they concern the bus connection itself.
TEST_F(NotificationCallProviderTest, AnIncomingCallIsAResidentCriticalCallNotification) {
  ASSERT_EQ(report(Uuid::random(), "Ada"), std::nullopt);
  const auto shown = shownFor("Ada");
  ASSERT_TRUE(shown);
  EXPECT_EQ(shown->body, "Incoming call\n+15550100");
  EXPECT_EQ(shown->appName, "Brevora");
  EXPECT_EQ(shown->expireTimeout, 0);  // never by itself
  // A byte, or some servers ignore the urgency.
  EXPECT_EQ(shown->hint("urgency"), "byte 0x02");
  // Hints are compared in GVariant's text form: a string stands in quotes and a byte reads "byte
  // 0x02", which is the critical level of the notification specification.
  EXPECT_EQ(shown->hint("category"), "'call.incoming'");
  // A resident notification stays up when one of its actions is invoked, so a click does not by
  // itself take the call off the screen.
  EXPECT_EQ(shown->hint("resident"), "true");
  EXPECT_EQ(shown->hint("desktop-entry"), "'org.brevora.Brevora'");
  // "default" is the key the specification gives to a click on the notification itself. The other
  // two are buttons.
  EXPECT_EQ(shown->actionKeys(), (std::vector<std::string>{"answer", "decline", "default"}));
  EXPECT_EQ(shown->label("answer"), "Answer");
  EXPECT_EQ(shown->label("decline"), "Decline");
}

// What a push says of its caller is shown as one plain line: bounded, without controls or
// direction overrides, and escaped only where the server reads the body as markup (the summary
// never is).
TEST_F(NotificationCallProviderTest, TheCallersTextIsShownAsOneSafeLineWhateverTheServerReads) {
  struct Case {
    const char* name;
    std::vector<std::string> capabilities;
    std::string caller;
    std::string handle;
    std::string summary;
    std::string body;
  };
  // Used as both name and handle. The summary is cut to 63 characters and an ellipsis, 64 in all,
  // and the body is left with its first line alone.
  const std::string flood(300, 'x');
  // The name with a NUL needs its explicit length, or it would end at "Ev". The 12 bytes take in
  // the literal's own terminator, so a trailing NUL is dropped as well. The NUL and the bell
  // vanish while a line break, or a "\r\n" pair, becomes one space. The literal before "ecilA" is
  // split because 'e' and 'c' are hex digits and would otherwise be read as part of the \xae
  // escape.
  const Case cases[] = {
      {"markup, to a server that reads it",
       {"actions", "body", "body-markup"},
       "<b>Eve</b> & co",
       "A & B <b>",
       "<b>Eve</b> & co",
       "Incoming call\nA &amp; B &lt;b&gt;"},
      {"markup, to a server that shows the body as it is",
       {"actions", "body"},
       "<b>Eve</b>",
       "A & B <b>",
       "<b>Eve</b>",
       "Incoming call\nA & B <b>"},
      {"controls, NUL and line breaks",
       {"actions", "body", "body-markup"},
       std::string("Ev\0e\x07\nSmith", 12),
       "+1\r\n555",
       "Eve Smith",
       "Incoming call\n+1 555"},
      {"a direction override that would show \"Alice\" backwards",
       {"actions", "body", "body-markup"},
       "\xe2\x80\xae"
       "ecilA\xe2\x81\xa6",
       "\xe2\x81\xa7+15550100",
       "ecilA",
       "Incoming call\n+15550100"},
      {"300 characters",
       {"actions", "body", "body-markup"},
       flood,
       flood,
       std::string(63, 'x') + "\xe2\x80\xa6",
       "Incoming call"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A restarted server is asked what it reads anew.
    server_.stop();
    // Set between stop and start, so the new run has these capabilities from its first answer.
    server_.setCapabilities(c.capabilities);
    server_.start();
    settle();
    const Uuid uuid = Uuid::random();
    ASSERT_EQ(report(uuid, c.caller, c.handle), std::nullopt);
    // Finding the notification by the expected summary is the check of the summary, so just the
    // body is compared below.
    const auto shown = shownFor(c.summary);
    ASSERT_TRUE(shown) << "calls so far: " << server_.notifyCount() << ", case " << ++n;
    EXPECT_EQ(shown->body, c.body);
    // DeclinedElsewhere leaves no missed-call notice, so the server can become empty. The wait
    // matters because a call still shown would be given to the restarted server in the next case.
    provider_->reportCallEnded(uuid, CallEndedReason::DeclinedElsewhere);
    ASSERT_TRUE(eventually([&] { return server_.shown().empty(); }));
  }
}

TEST_F(NotificationCallProviderTest, AnsweredTheCallTurnsOngoingWithHangUpThenItsAudioComesUp) {
  const Uuid uuid = Uuid::random();
  const std::string answer = "answer " + uuid.uuidString();
  ASSERT_EQ(report(uuid, "Ada"), std::nullopt);
  const auto ringing = shownFor("Ada");
  ASSERT_TRUE(ringing);

  server_.invokeAction(ringing->id, "answer");
  // Audio comes up last in the answering sequence, so once it is recorded the server can be read
  // without further waiting.
  ASSERT_TRUE(recorded("audio activated"));
  // The ongoing notification was in place before the audio was said to be up.
  const auto now = server_.shownWithSummary("Ada");
  ASSERT_TRUE(now);
  EXPECT_EQ(now->id, ringing->id);  // replaced in place
  EXPECT_EQ(now->actionKeys(), (std::vector<std::string>{"default", "hangup"}));
  EXPECT_EQ(now->label("hangup"), "Hang up");
  EXPECT_EQ(now->body, "Ongoing call\n+15550100");
  EXPECT_EQ(now->hint("category"), "'call'");
  // One level below the ringing call's 0x02.
  EXPECT_EQ(now->hint("urgency"), "byte 0x01");
  EXPECT_EQ(now->hint("resident"), "true");
  EXPECT_EQ(sound_->mediaRole(), "phone");

  server_.invokeAction(now->id, "hangup");
  ASSERT_TRUE(recorded("audio deactivated"));
  // One close, for the id both states shared, so hanging up leaves no second notification behind.
  EXPECT_EQ(server_.closeCalls(), std::vector<std::uint32_t>{now->id});
  EXPECT_TRUE(server_.shown().empty());
  settle();
  const std::string end = "end " + uuid.uuidString();
  // The whole record in order: each request reaches the delegate before the audio change that
  // follows from it.
  EXPECT_EQ(record_.entries(),
            (std::vector<std::string>{answer, "audio activated", end, "audio deactivated"}));
  EXPECT_EQ(record_.offLoop(), 0);
}

// Declining and dismissing must have the same effect: one end request, no audio and no second
// showing.
TEST_F(NotificationCallProviderTest, PuttingARingingCallAwayDeclinesItAndLeavesTheAudioAlone) {
  struct Case {
    const char* name;
    std::function<void(std::uint32_t id)> act;
  };
  const Case cases[] = {
      {"Decline", [&](std::uint32_t id) { server_.invokeAction(id, "decline"); }},
      {"dismissed by the person",
       [&](std::uint32_t id) { server_.close(id, CloseReason::Dismissed); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Uuid uuid = Uuid::random();
    ASSERT_EQ(report(uuid, c.name), std::nullopt);
    const auto ringing = shownFor(c.name);
    ASSERT_TRUE(ringing);
    // The record is not emptied between cases, so each case is judged by what it adds.
    const auto before = record_.entries().size();
    c.act(ringing->id);
    ASSERT_TRUE(recorded("end " + uuid.uuidString()));
    ASSERT_TRUE(eventually([&] { return !server_.shownWithSummary(c.name); }));
    settle();
    EXPECT_EQ(record_.entries().size(), before + 1);  // no audio either way
    // The dismissed notification must not come back. The next test covers the closes after which
    // it must.
    EXPECT_EQ(notifiesFor(c.name), 1U);
  }
}

// A close counts as the person's decision just when a ringing call is dismissed without a click on
// it. An expiry, a close without a reason, a close that follows a click, and any dismissal of an
// ongoing call put the notification up again.
TEST_F(NotificationCallProviderTest, WhatTheServerClosesWhileTheCallGoesOnIsShownAgain) {
  struct Case {
    const char* name;
    bool answered;
    bool clickedFirst;  // the notification itself was clicked just before
    CloseReason reason;
  };
  const Case cases[] = {
      {"ringing, expired", false, false, CloseReason::Expired},
      {"ringing, closed for no given reason", false, false, CloseReason::Undefined},
      {"ringing, closed after a click on it", false, true, CloseReason::Dismissed},
      {"ongoing, expired", true, false, CloseReason::Expired},
      {"ongoing, dismissed", true, false, CloseReason::Dismissed},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Uuid uuid = Uuid::random();
    ASSERT_EQ(report(uuid, c.name), std::nullopt);
    // Not const, because for an answered call it is replaced by the ongoing notification, which is
    // the one closed and compared below.
    auto shown = shownFor(c.name);
    ASSERT_TRUE(shown);
    if (c.answered) {
      server_.invokeAction(shown->id, "answer");
      shown = shownFor(c.name, ongoing);
      ASSERT_TRUE(shown && ongoing(*shown));
      ASSERT_TRUE(recorded("audio activated"));
    }
    // Lets the answer and its audio finish before the counts are taken, so that they are not
    // mistaken for effects of the close.
    settle();
    const auto before = record_.entries().size();
    const auto notifies = notifiesFor(c.name);
    if (c.clickedFirst) server_.invokeAction(shown->id, "default");
    server_.close(shown->id, c.reason);
    // The notification shown again has a new id, so a differing id tells it from the one just
    // closed.
    const auto again =
        shownFor(c.name, [&](const NotifyCall& call) { return call.id != shown->id; });
    ASSERT_TRUE(again);
    EXPECT_EQ(again->actionKeys(), shown->actionKeys());
    EXPECT_EQ(again->hint("urgency"), shown->hint("urgency"));
    settle();
    // Shown again exactly once, not repeatedly.
    EXPECT_EQ(notifiesFor(c.name), notifies + 1);
    const auto after = record_.entries();
    // The one entry allowed after a click is the raising of the window. An "end" or "answer" entry
    // would make the count too high.
    EXPECT_EQ(after.size(), before + (c.clickedFirst ? 1 : 0)) << "no request came of it";
    provider_->reportCallEnded(uuid, CallEndedReason::RemoteEnded);
    if (c.answered) {
      // Looks at the last entry, because an earlier ongoing case has already left the same text in
      // the record.
      ASSERT_TRUE(eventually([&] { return record_.entries().back() == "audio deactivated"; }));
    }
    // Asks for this summary alone: a ringing call that its caller ends leaves a missed-call
    // notice, so the server need not be empty.
    ASSERT_TRUE(eventually([&] { return !server_.shownWithSummary(c.name); }));
  }
}

TEST_F(NotificationCallProviderTest, AClickOnTheNotificationRaisesTheWindowAndAnswersNothing) {
  const Uuid uuid = Uuid::random();
  ASSERT_EQ(report(uuid, "Ada"), std::nullopt);
  const auto ringing = shownFor("Ada");
  ASSERT_TRUE(ringing);
  // The token given with the click must reach the window raise unchanged. The click after it
  // carries none and raises with an empty one.
  server_.invokeAction(ringing->id, "default", "token-1");
  ASSERT_TRUE(recorded("raise 'token-1'"));
  server_.invokeAction(ringing->id, "default");
  ASSERT_TRUE(recorded("raise ''"));
  settle();
  EXPECT_EQ(record_.entries(), (std::vector<std::string>{"raise 'token-1'", "raise ''"}));
  EXPECT_EQ(record_.offLoop(), 0);
  // Still ringing, still to be answered.
  EXPECT_TRUE(server_.shownWithSummary("Ada"));
  server_.invokeAction(ringing->id, "answer");
  EXPECT_TRUE(recorded("answer " + uuid.uuidString()));
}

TEST_F(NotificationCallProviderTest, ReportsThatCannotBeShownAreRefusedSayingWhy) {
  const Uuid first = Uuid::random();
  ASSERT_EQ(report(first, "First"), std::nullopt);

  auto again = report(first, "First again");
  ASSERT_TRUE(again);
  EXPECT_NE(again->localizedDescription.find("already shown"), std::string::npos)
      << again->localizedDescription;

  // Accepted as the second of two, so the refused repeat of the first call has used up no place.
  ASSERT_EQ(report(Uuid::random(), "Second"), std::nullopt);
  auto third = report(Uuid::random(), "Third");
  ASSERT_TRUE(third);
  EXPECT_NE(third->localizedDescription.find("at most 2 calls"), std::string::npos)
      << third->localizedDescription;

  // A call that ends makes room.
  provider_->reportCallEnded(first, CallEndedReason::RemoteEnded);
  // The missed-call notice left by the first call does not count against the limit.
  EXPECT_EQ(report(Uuid::random(), "Third, later"), std::nullopt);
  provider_.reset();

  // With room for five, the refusals below can come from the server alone and not from the limit.
  provider_ = makeProvider(5);
  // The server's own error text has to come through in the failure's description.
  server_.failNextNotify("do not disturb");
  auto refused = report(Uuid::random(), "Refused");
  ASSERT_TRUE(refused);
  EXPECT_NE(refused->localizedDescription.find("do not disturb"), std::string::npos)
      << refused->localizedDescription;

  server_.stop();
  auto noServer = report(Uuid::random(), "Nobody");
  ASSERT_TRUE(noServer);
  EXPECT_NE(noServer->localizedDescription.find("did not show the call"), std::string::npos)
      << noServer->localizedDescription;
  settle();
  for (const char* name : {"First again", "Third", "Refused", "Nobody"}) {
    // Just "Refused" got as far as the server. The repeat and the third call were turned down
    // before anything was sent, and for "Nobody" there was no server to receive it.
    EXPECT_EQ(notifiesFor(name), std::string(name) == "Refused" ? 1U : 0U) << name;
  }
}

TEST_F(NotificationCallProviderTest, ARestartedServerIsGivenTheCallsStillShown) {
  // Three calls are up at once here, one more than the limit of 2 met in the test above.
  provider_ = makeProvider(3);
  const Uuid ringing = Uuid::random();
  const Uuid answered = Uuid::random();
  const Uuid ended = Uuid::random();
  ASSERT_EQ(report(ringing, "Ringing"), std::nullopt);
  ASSERT_EQ(report(answered, "Answered"), std::nullopt);
  ASSERT_EQ(report(ended, "Ended"), std::nullopt);
  server_.invokeAction(shownFor("Answered")->id, "answer");
  ASSERT_TRUE(shownFor("Answered", ongoing));
  ASSERT_TRUE(recorded("audio activated"));

  // No close can be delivered from here on, so the provider itself has to remember that this call
  // is over.
  server_.stop();
  provider_->reportCallEnded(ended, CallEndedReason::RemoteEnded);  // while it is away
  settle();
  server_.start();
  const auto ringingAgain = shownFor("Ringing");
  const auto answeredAgain = shownFor("Answered");
  ASSERT_TRUE(ringingAgain && answeredAgain);
  EXPECT_EQ(ringingAgain->run, 2);
  EXPECT_EQ(ringingAgain->actionKeys(), (std::vector<std::string>{"answer", "decline", "default"}));
  // The answered call returns in its ongoing form. Bringing it back with Answer and Decline would
  // make it ring again.
  EXPECT_EQ(answeredAgain->actionKeys(), (std::vector<std::string>{"default", "hangup"}));
  settle();
  // Exactly two: the new server gets neither the call that ended while it was away nor a
  // missed-call notice for it.
  EXPECT_EQ(server_.shown().size(), 2U);
  EXPECT_FALSE(server_.shownWithSummary("Ended"));

  // The new server's notifications are the calls: the new ids count, not the old ones.
  server_.invokeAction(ringingAgain->id, "answer");
  EXPECT_TRUE(recorded("answer " + ringing.uuidString()));
  server_.invokeAction(answeredAgain->id, "hangup");
  EXPECT_TRUE(recorded("end " + answered.uuidString()));
}

// Here the application ends the call, so no "end" request may come back to the delegate. An
// answered call adds just the audio's going, and a ringing one adds nothing.
TEST_F(NotificationCallProviderTest, AnEndedCallIsWithdrawnAndItsAudioGoesIfItWasUp) {
  for (bool answered : {false, true}) {
    SCOPED_TRACE(answered ? "answered" : "ringing");
    const Uuid uuid = Uuid::random();
    const std::string name = answered ? "Answered" : "Ringing";
    ASSERT_EQ(report(uuid, name), std::nullopt);
    auto shown = shownFor(name);
    ASSERT_TRUE(shown);
    if (answered) {
      server_.invokeAction(shown->id, "answer");
      ASSERT_TRUE(recorded("audio activated"));
      shown = shownFor(name, ongoing);
    }
    settle();
    const auto before = record_.entries().size();
    provider_->reportCallEnded(uuid, CallEndedReason::DeclinedElsewhere);
    // Waits until the server has been told to close this very id, so the click below comes after
    // the withdrawal.
    ASSERT_TRUE(eventually([&] {
      const auto closes = server_.closeCalls();
      return std::find(closes.begin(), closes.end(), shown->id) != closes.end();
    }));
    // A click that was already on its way finds no call.
    server_.invokeAction(shown->id, answered ? "hangup" : "answer");
    settle();
    const auto after = record_.entries();
    if (answered) {
      ASSERT_EQ(after.size(), before + 1);
      EXPECT_EQ(after.back(), "audio deactivated");
    } else {
      EXPECT_EQ(after.size(), before);
    }
  }
}

// A click only asks. The provider changes the notification and the audio once the delegate has
// fulfilled the request, so here both requests are recorded and nothing else moves.
TEST_F(NotificationCallProviderTest, ARequestNobodyCarriesOutLeavesTheCallAsItWas) {
  delegate_->fulfils = false;
  const Uuid uuid = Uuid::random();
  ASSERT_EQ(report(uuid, "Ada"), std::nullopt);
  const auto ringing = shownFor("Ada");
  ASSERT_TRUE(ringing);
  server_.invokeAction(ringing->id, "decline");
  ASSERT_TRUE(recorded("end " + uuid.uuidString()));
  // The same id still works after the declined click, because the unfulfilled request did not take
  // the notification away.
  server_.invokeAction(ringing->id, "answer");
  ASSERT_TRUE(recorded("answer " + uuid.uuidString()));
  settle();
  EXPECT_TRUE(server_.closeCalls().empty());
  const auto still = server_.shownWithSummary("Ada");
  ASSERT_TRUE(still);
  EXPECT_FALSE(ongoing(*still));
  EXPECT_EQ(record_.entries().size(), 2U);  // no audio came up

  delegate_->fulfils = true;
  // The earlier failed attempts must not block a later one on the same notification.
  server_.invokeAction(ringing->id, "answer");
  EXPECT_TRUE(recorded("audio activated"));
}

TEST_F(NotificationCallProviderTest, TheFactoryGoingWithdrawsEveryCallAndLeavesNoThread) {
  ASSERT_EQ(report(Uuid::random(), "One"), std::nullopt);
  ASSERT_EQ(report(Uuid::random(), "Two"), std::nullopt);
  ASSERT_EQ(server_.shown().size(), 2U);
  factory_.reset();
  // Read without waiting: destroying the factory has to return after the calls are withdrawn, not
  // merely start withdrawing them.
  EXPECT_TRUE(server_.shown().empty());
  EXPECT_EQ(server_.closeCalls().size(), 2U);
  // Linux lists a process's threads under /proc/self/task, with each name in its "comm" file. It
  // is polled because a thread that has finished can stay listed for a moment. An entry that
  // disappears while being read gives an empty name and does not count.
  EXPECT_TRUE(eventually([] {
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
      std::ifstream comm(task.path() / "comm");
      std::string name;
      std::getline(comm, name);
      if (name == "notifications") return false;
    }
    return true;
  }));
  // A provider that outlived it refuses, saying why, and at once.
  auto late = report(Uuid::random(), "Late");
  ASSERT_TRUE(late);
  EXPECT_NE(late->localizedDescription.find("gone"), std::string::npos)
      << late->localizedDescription;
}

// GLib shares one session connection per process, kept while anything holds it: one left
// behind on a bus that went would be handed to the next factory, closed.
TEST(NotificationCallProviderLifetime, AFactoryGoneAtOnceLeavesNothingOnTheBusBehind) {
  // In each round the factory is declared last and so destroyed first, while its bus and server
  // still exist. Three rounds put its start and end directly after one another.
  for (int i = 0; i < 3; ++i) {
    PrivateBus bus;
    NotificationServer server(bus);
    LoopThread main;
    NotificationCallProviderFactory factory(main.loop(), {});
  }
  // A new bus with a new address. The report below can succeed just if the factory connects to
  // this one and not to a connection kept from the loop.
  PrivateBus bus;
  NotificationServer server(bus);
  LoopThread main;
  NotificationCallProviderFactory factory(main.loop(), {});
  auto provider = factory.initWithConfiguration(ProviderConfiguration("Brevora"));
  CallUpdate update;
  update.localizedCallerName = "Ada";
  std::promise<Failure> done;
  provider->reportNewIncomingCall(Uuid::random(), update,
                                  [&](Failure error) { done.set_value(error); });
  // Blocks until the completion handler has run, which also keeps the captured reference to `done`
  // valid for as long as it is needed.
  const auto result = done.get_future().get();
  EXPECT_FALSE(result) << result->localizedDescription;
  // No waiting here: a report that succeeded means the server already has the notification.
  EXPECT_TRUE(server.shownWithSummary("Ada"));
}

TEST(NotificationCallProviderWithoutBus, SaysThereIsNoSessionBus) {
  const char* old = getenv("DBUS_SESSION_BUS_ADDRESS");
  // The value is copied because unsetenv() may invalidate the pointer getenv() returned.
  const std::optional<std::string> previous =
      old != nullptr ? std::optional<std::string>(old) : std::nullopt;
  unsetenv("DBUS_SESSION_BUS_ADDRESS");
  const auto why = NotificationCallProviderFactory::unavailable();
  // Restored before the assertions: a failing ASSERT returns from the test at once and would leave
  // the variable unset for the tests that follow.
  if (previous) setenv("DBUS_SESSION_BUS_ADDRESS", previous->c_str(), 1);
  ASSERT_TRUE(why);
  EXPECT_EQ(*why, "no session bus: DBUS_SESSION_BUS_ADDRESS is not set");
}

}  // namespace
}  // namespace platform::linux_notify
