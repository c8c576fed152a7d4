/*
 * Hooks the main loop's observer to the shared recorder, which is declared before the loop and so
 * outlives it; timer schedules and invalidations land in the same record as the services' calls.
 */
#include "platform/sim/SimPlatform.h"

namespace platform::sim {

SimPlatform::SimPlatform(RunLoop::Clock clock)
    : mainLoop(clock, RunLoop::Observer{[this](double interval, bool repeats) {
                                          recorder.record("timer", "schedule", {interval, repeats});
                                        },
                                        [this] { recorder.record("timer", "invalidate"); }}) {}

}  // namespace platform::sim
