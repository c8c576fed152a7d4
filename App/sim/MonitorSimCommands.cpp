#include "App/sim/SimCommands.h"

namespace brevora::app {

void addMonitorSimCommands(SimCommands&, platform::sim::SimPlatform&) {}

}  // namespace brevora::app
