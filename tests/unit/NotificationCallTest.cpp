// The call screen's state machine for one call, apart from any server: from each state, what
// every input leads to and what the plumbing is asked to do.
#include "platform/linux/NotificationCall.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace platform::linux_notify {
namespace {

using S = CallState;
using I = CallInput;

// A call walked into `state` by the inputs that get it there.
NotificationCall callIn(S state) {
  // Only Missed is reached by construction, through the third argument; the rest start out ringing
  // and are walked on by inputs. Ringing and Missed therefore share the empty default path. Asking
  // for Ended lands there too, leaves the call ringing and fails the check below.
  NotificationCall call(Uuid::random(), CallUpdate{}, state == S::Missed);
  const std::vector<I> path = [state]() -> std::vector<I> {
    switch (state) {
      case S::Answering:
        return {I::Answer};
      case S::Ongoing:
        return {I::Answer, I::Fulfilled};
      case S::Ending:
        return {I::Answer, I::Fulfilled, I::HangUp};
      default:
        return {};
    }
  }();
  // The effects of the walk are dropped, so a test sees only those of the input it applies itself.
  for (I input : path) call.apply(input);
  // This is EXPECT rather than ASSERT because gtest's ASSERT macros need a function returning
  // void, and this one returns the call.
  EXPECT_EQ(call.state(), state);
  return call;
}

// Flattens the effects into words in one fixed order, so a single comparison catches a surplus
// effect as well as a missing one. A lone show builds "show " and loses its last space; no effects
// give "". A request other than Answer reads as "ask-end".
std::string effectsOf(const CallEffects& e) {
  std::string out;
  if (e.show) out += "show ";
  if (e.showIfHidden) out += "show-if-hidden ";
  if (e.reshow) out += "reshow ";
  if (e.withdraw) out += "withdraw ";
  if (e.ask) out += *e.ask == CallRequest::Answer ? "ask-answer " : "ask-end ";
  if (!out.empty()) out.pop_back();
  return out;
}

// Each row gets a fresh call, so rows can't influence one another and may be reordered. A row that
// keeps its state with "" pins an input as ignored. For example, Ending with NotFulfilled is
// walked by Answer, Fulfilled and HangUp, then falls back to Ongoing.
TEST(NotificationCall, EachStateTakesItsInputsAndNothingElse) {
  struct Case {
    S from;
    I input;
    S to;
    const char* effects;
  };
  const Case cases[] = {
      {S::Ringing, I::Answer, S::Answering, "ask-answer"},
      {S::Ringing, I::Decline, S::Ending, "ask-end"},
      {S::Ringing, I::PutAway, S::Ending, "ask-end"},
      {S::Ringing, I::ClosedByServer, S::Ringing, "reshow"},
      {S::Ringing, I::HangUp, S::Ringing, ""},
      {S::Ringing, I::Fulfilled, S::Ringing, ""},
      {S::Ringing, I::DeadlinePassed, S::Missed, "show"},  // rang out with nobody to end it
      {S::Ringing, I::EndedMissed, S::Missed, "show"},
      {S::Ringing, I::EndedOtherwise, S::Ended, "withdraw"},
      {S::Answering, I::Fulfilled, S::Ongoing, "show"},
      {S::Answering, I::NotFulfilled, S::Ringing, "show-if-hidden"},
      {S::Answering, I::DeadlinePassed, S::Ringing, "show-if-hidden"},
      {S::Answering, I::Answer, S::Answering, ""},
      {S::Answering, I::ClosedByServer, S::Answering, ""},  // the request's outcome decides
      {S::Answering, I::EndedMissed, S::Missed, "show"},
      {S::Answering, I::EndedOtherwise, S::Ended, "withdraw"},
      {S::Ongoing, I::HangUp, S::Ending, "ask-end"},
      {S::Ongoing, I::Decline, S::Ongoing, ""},
      {S::Ongoing, I::PutAway, S::Ongoing, "reshow"},
      {S::Ongoing, I::ClosedByServer, S::Ongoing, "reshow"},
      {S::Ongoing, I::EndedMissed, S::Ended, "withdraw"},  // answered: never a missed call
      {S::Ongoing, I::EndedOtherwise, S::Ended, "withdraw"},
      {S::Ending, I::Fulfilled, S::Ended, "withdraw"},
      {S::Ending, I::NotFulfilled, S::Ongoing, "show-if-hidden"},  // back to where it was
      {S::Ending, I::DeadlinePassed, S::Ongoing, "show-if-hidden"},
      {S::Ending, I::EndedMissed, S::Ended, "withdraw"},
      {S::Missed, I::Answer, S::Missed, ""},
      {S::Missed, I::EndedMissed, S::Missed, ""},
      {S::Missed, I::DeadlinePassed, S::Missed, ""},
      {S::Missed, I::PutAway, S::Ended, ""},
      {S::Missed, I::ClosedByServer, S::Ended, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(nameOf(c.from)) + " + " + nameOf(c.input));
    NotificationCall call = callIn(c.from);
    const CallEffects effects = call.apply(c.input);
    EXPECT_EQ(call.state(), c.to);
    EXPECT_EQ(effectsOf(effects), c.effects);
  }
}

// Ending has to remember which state asked for the end. The table reaches Ending only by way of
// Ongoing, so the return to Ringing after a failed decline is covered here alone.
TEST(NotificationCall, AnEndNobodyCarriesOutReturnsToWhereItWasAsked) {
  NotificationCall ringing = callIn(S::Ringing);
  ringing.apply(I::Decline);
  ringing.apply(I::NotFulfilled);
  EXPECT_EQ(ringing.state(), S::Ringing);

  NotificationCall ongoing = callIn(S::Ongoing);
  ongoing.apply(I::HangUp);
  EXPECT_TRUE(ongoing.holdsAudio()) << "the audio stays up while the end is asked for";
  ongoing.apply(I::NotFulfilled);
  EXPECT_EQ(ongoing.state(), S::Ongoing);
}

TEST(NotificationCall, EveryWaitingStateHasItsDeadline) {
  // The two limits differ, so a state that picks the wrong one fails: Ringing must give 7 s,
  // Answering and Ending 3 s. States that wait for nothing give nullopt, not zero.
  CallLimits limits;
  limits.ringing = std::chrono::seconds(7);
  limits.request = std::chrono::seconds(3);
  EXPECT_EQ(callIn(S::Ringing).deadline(limits), limits.ringing);
  EXPECT_EQ(callIn(S::Answering).deadline(limits), limits.request);
  EXPECT_EQ(callIn(S::Ending).deadline(limits), limits.request);
  EXPECT_EQ(callIn(S::Ongoing).deadline(limits), std::nullopt);
  EXPECT_EQ(callIn(S::Missed).deadline(limits), std::nullopt);
  EXPECT_FALSE(callIn(S::Missed).live()) << "a missed-call notice counts against no limit";
}

}  // namespace
}  // namespace platform::linux_notify
