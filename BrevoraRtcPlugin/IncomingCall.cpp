/*
 * Applies and traces the state changes of one call, taking no lock itself.
 */
#include "BrevoraRtcPlugin/IncomingCall.h"

#include <string>
#include <utility>

#include "platform/Trace.h"

namespace brevora {

const char* nameOf(IncomingCall::State state) {
  switch (state) {
    case IncomingCall::State::Ringing:
      return "Ringing";
    case IncomingCall::State::Answered:
      return "Answered";
    case IncomingCall::State::Ended:
      return "Ended";
  }
  return "?";
}

void IncomingCall::begin() {
  state = State::Ringing;
  ++generation;
  platform::trace("calls", "call " + uuid.uuidString().substr(0, 8) + ": -> Ringing (pushed)");
}

std::shared_ptr<platform::Timer> IncomingCall::enter(State next, std::string_view why) {
  // Asked first so that the text is not built when tracing is off.
  if (platform::tracing("calls")) {
    // The UUID's first group names the call without its id, which may be personal.
    platform::trace("calls", "call " + uuid.uuidString().substr(0, 8) + ": " + nameOf(state) +
                                 " -> " + nameOf(next) + " (" + std::string(why) + ")");
  }
  // Assigned after the trace, which still needs the old state.
  state = next;
  ++generation;
  // Leaves deadline null, so a second enter() returns null unless a new timer was stored in
  // between.
  return std::exchange(deadline, nullptr);
}

}  // namespace brevora
