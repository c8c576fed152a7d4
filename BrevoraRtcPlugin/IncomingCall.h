#pragma once
// One incoming call as the call monitor follows it, from its push to its end. Ringing waits for
// the person, up to the ring timeout (its deadline); Answered waits for the web layer to end the
// call; Ended is kept for ten minutes in the store (so a late or repeated push does not ring
// again, also after a restart) and the call leaves the monitor's table.
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "platform/MainLoop.h"
#include "platform/Uuid.h"

namespace brevora {

struct IncomingCall {
  enum class State { Ringing, Answered, Ended };

  std::string callId;  // "" for a push without one
  platform::Uuid uuid;
  std::string callerName;  // as shown on the call screen
  State state = State::Ringing;
  // The ring timeout while ringing; bumped with every transition, so a deadline that fires
  // after the call moved on can tell.
  std::shared_ptr<platform::Timer> deadline;
  std::uint64_t generation = 0;

  // Traces the call's start, ringing.
  void begin();
  // The one way the state changes: traces the transition and hands back the deadline of the
  // state left, for the caller to invalidate once it holds no lock (invalidating waits for a
  // firing block, which may be waiting for that lock).
  [[nodiscard]] std::shared_ptr<platform::Timer> enter(State next, std::string_view why);
};

const char* nameOf(IncomingCall::State state);

}  // namespace brevora
