/*
 * Decides, for one call, which state each event leads to and what has to be done on screen or
 * asked of the delegate as a result. Nothing here draws, waits or calls out: apply() picks the
 * transition, enter() traces it and stores the new state, and the returned effects are left to the
 * caller to carry out. The caller also runs the timer for deadline() and feeds its expiry back as
 * an input. There is no locking, so one thread at a time may use a call.
 */
#include "platform/linux/NotificationCall.h"

#include <string>
#include <utility>

#include "platform/Trace.h"

namespace platform::linux_notify {

const char* nameOf(CallState state) {
  switch (state) {
    case CallState::Ringing:
      return "Ringing";
    case CallState::Answering:
      return "Answering";
    case CallState::Ongoing:
      return "Ongoing";
    case CallState::Ending:
      return "Ending";
    case CallState::Missed:
      return "Missed";
    case CallState::Ended:
      return "Ended";
  }
  // Reached only by a value outside the enumerators; without a default, compilers can warn when a
  // new state has no name.
  return "?";
}

const char* nameOf(CallInput input) {
  switch (input) {
    case CallInput::Answer:
      return "answer";
    case CallInput::Decline:
      return "decline";
    case CallInput::HangUp:
      return "hang up";
    case CallInput::PutAway:
      return "put away";
    case CallInput::ClosedByServer:
      return "closed by the server";
    case CallInput::Fulfilled:
      return "fulfilled";
    case CallInput::NotFulfilled:
      return "not fulfilled";
    case CallInput::DeadlinePassed:
      return "deadline passed";
    case CallInput::EndedMissed:
      return "ended, missed";
    case CallInput::EndedOtherwise:
      return "ended";
  }
  return "?";
}

namespace {

CallEffects asking(CallRequest request) {
  CallEffects effects;
  effects.ask = request;
  return effects;
}
CallEffects showing() {
  CallEffects effects;
  effects.show = true;
  return effects;
}
CallEffects showingIfHidden() {
  CallEffects effects;
  effects.showIfHidden = true;
  return effects;
}
CallEffects reshowing() {
  CallEffects effects;
  effects.reshow = true;
  return effects;
}
CallEffects withdrawing() {
  CallEffects effects;
  effects.withdraw = true;
  return effects;
}

}  // namespace

// The first state is set without enter(), so it yields no effects: the creator must show the first
// notification and start the deadline itself.
NotificationCall::NotificationCall(const Uuid& uuid, CallUpdate update, bool missedOnly)
    : uuid_(uuid),
      update_(std::move(update)),
      state_(missedOnly ? CallState::Missed : CallState::Ringing) {
  platform::trace("call screen",
                  "call " + uuid_.uuidString().substr(0, 8) + ": -> " + nameOf(state_));
}

// before_ tells the two ways into Ending apart: a declined call came from Ringing and holds no
// audio, a hung-up one keeps it until the end is carried out.
bool NotificationCall::holdsAudio() const {
  return state_ == CallState::Ongoing ||
         (state_ == CallState::Ending && before_ == CallState::Ongoing);
}

std::optional<std::chrono::milliseconds> NotificationCall::deadline(
    const CallLimits& limits) const {
  switch (state_) {
    case CallState::Ringing:
      return limits.ringing;
    case CallState::Answering:
    case CallState::Ending:
      return limits.request;
    case CallState::Ongoing:
    case CallState::Missed:
    case CallState::Ended:
      return std::nullopt;
  }
  return std::nullopt;
}

// The trace must come before the assignment, since it prints the state being left.
CallEffects NotificationCall::enter(CallState next, CallInput input, CallEffects effects) {
  if (platform::tracing("call screen")) {
    platform::trace("call screen", "call " + uuid_.uuidString().substr(0, 8) + ": " +
                                       nameOf(state_) + " -> " + nameOf(next) + " (" +
                                       nameOf(input) + ")");
  }
  state_ = next;
  return effects;
}

CallEffects NotificationCall::apply(CallInput input) {
  using S = CallState;
  using I = CallInput;
  const bool ended = input == I::EndedMissed || input == I::EndedOtherwise;
  switch (state_) {
    case S::Ringing:
      switch (input) {
        case I::Answer:
          return enter(S::Answering, input, asking(CallRequest::Answer));
        case I::Decline:
        case I::PutAway:
          // Must be set on each way into Ending, as a refused or timed-out end request returns to
          // it.
          before_ = S::Ringing;
          return enter(S::Ending, input, asking(CallRequest::End));
        case I::ClosedByServer:
          // Ringing to Ringing is no change of state, so the caller lets the running deadline go
          // on: closing the notification never prolongs the ringing.
          return enter(S::Ringing, input, reshowing());
        // Rung out with nobody to end it, or ended by its caller or as unanswered: missed.
        case I::DeadlinePassed:
        case I::EndedMissed:
          return enter(S::Missed, input, showing());
        case I::EndedOtherwise:
          return enter(S::Ended, input, withdrawing());
        default:
          return {};
      }
    case S::Answering:
      switch (input) {
        case I::Fulfilled:
          return enter(S::Ongoing, input, showing());
        // Nobody carried it out: the call is as it was, still there to act on.
        case I::NotFulfilled:
        case I::DeadlinePassed:
          // Answering put up nothing new, so the incoming-call notification may still be there; it
          // is shown again only if it was closed meanwhile.
          return enter(S::Ringing, input, showingIfHidden());
        case I::EndedMissed:
          return enter(S::Missed, input, showing());
        case I::EndedOtherwise:
          return enter(S::Ended, input, withdrawing());
        default:
          return {};  // while a request is out, its outcome decides what is shown
      }
    case S::Ongoing:
      if (input == I::HangUp) {
        before_ = S::Ongoing;
        return enter(S::Ending, input, asking(CallRequest::End));
      }
      if (input == I::ClosedByServer || input == I::PutAway) {
        return enter(S::Ongoing, input, reshowing());
      }
      if (ended) return enter(S::Ended, input, withdrawing());
      return {};
    case S::Ending:
      // EndedMissed leaves no missed-call notice here, because the person has already acted on the
      // call.
      if (input == I::Fulfilled || ended) return enter(S::Ended, input, withdrawing());
      if (input == I::NotFulfilled || input == I::DeadlinePassed) {
        return enter(before_, input, showingIfHidden());
      }
      return {};
    case S::Missed:
      // Put away or gone by itself: nothing is left to show.
      if (input == I::ClosedByServer || input == I::PutAway) return enter(S::Ended, input, {});
      // An ended report that comes after the notice is up lands here and leaves it standing.
      return {};
    case S::Ended:
      return {};
  }
  return {};
}

}  // namespace platform::linux_notify
