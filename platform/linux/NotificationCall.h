#pragma once
// The life of one call on the desktop's call screen, apart from how it is drawn: a state machine
// with one transition function. The notification plumbing feeds it what happened (a click, the
// server closing the notification, the delegate's answer to a request, a deadline, the
// application ending the call) and carries out what it answers (show, withdraw, ask).
//
//   Ringing    the incoming-call notification, ringing; waits for the person, at most until the
//              ringing limit (then Missed: nobody ended it)
//   Answering  an answer request is with the delegate; waits for it, at most the request limit
//   Ongoing    the ongoing-call notification with Hang up; waits for the call's end
//   Ending     an end request is with the delegate; waits for it, at most the request limit
//   Missed     the missed-call notice in the call's place; waits for nothing
//   Ended      gone from the call screen
#include <chrono>
#include <cstdint>
#include <optional>
#include <string_view>

#include "platform/CallProvider.h"

namespace platform::linux_notify {

enum class CallState { Ringing, Answering, Ongoing, Ending, Missed, Ended };
const char* nameOf(CallState state);

enum class CallInput {
  Answer,          // the person clicked Answer, or the application answered it
  Decline,         // the person clicked Decline
  HangUp,          // the person clicked Hang up
  PutAway,         // the person dismissed the notification
  ClosedByServer,  // the server closed it (expired, or for no reason it gave)
  Fulfilled,       // the delegate carried the request out
  NotFulfilled,    // the delegate did not
  DeadlinePassed,  // the state's deadline
  EndedMissed,     // the application ended it as unanswered or as ended by its caller
  EndedOtherwise,  // the application ended it for another reason
};
const char* nameOf(CallInput input);

enum class CallRequest { Answer, End };

// What the plumbing does once a transition is made.
struct CallEffects {
  bool show = false;          // the notification of the new state, in place of the one shown
  bool showIfHidden = false;  // the same, only when none is shown now
  bool reshow = false;        // again what the server closed (a bounded number of times)
  bool withdraw = false;      // close the one shown
  std::optional<CallRequest> ask;
};

struct CallLimits {
  std::chrono::milliseconds ringing{std::chrono::minutes(10)};
  std::chrono::milliseconds request{std::chrono::seconds(30)};
};

class NotificationCall {
 public:
  // Starts ringing, or (for a call that never rang here) as a missed call.
  NotificationCall(const Uuid& uuid, CallUpdate update, bool missedOnly);

  const Uuid& uuid() const { return uuid_; }
  const CallUpdate& update() const { return update_; }
  CallState state() const { return state_; }
  // Counts against the calls shown at once: everything but a missed-call notice.
  bool live() const { return state_ != CallState::Missed && state_ != CallState::Ended; }
  // The call's audio is up: answered, also while its end is being asked for.
  bool holdsAudio() const;
  // How long the current state may last; none for a state that waits for nothing of ours.
  std::optional<std::chrono::milliseconds> deadline(const CallLimits& limits) const;

  // The transition function. Inputs a state does not take change nothing and answer no effects.
  CallEffects apply(CallInput input);

 private:
  CallEffects enter(CallState next, CallInput input, CallEffects effects);

  Uuid uuid_;
  CallUpdate update_;
  CallState state_;
  CallState before_ = CallState::Ringing;  // what an end request not carried out returns to
};

}  // namespace platform::linux_notify
