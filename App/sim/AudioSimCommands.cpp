#include "App/sim/SimCommands.h"

namespace brevora::app {

void addAudioSimCommands(SimCommands&, platform::sim::SimPlatform&) {}

}  // namespace brevora::app
