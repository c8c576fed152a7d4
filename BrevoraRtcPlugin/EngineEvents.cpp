#include "BrevoraRtcPlugin/BrevoraRtcPlugin.h"

namespace brevora {

void BrevoraRtcPlugin::didJoinChannel(platform::VoiceEngine&, const std::string&, std::uint32_t,
                                      int) {}

void BrevoraRtcPlugin::didOccurError(platform::VoiceEngine&, int) {}

void BrevoraRtcPlugin::connectionChangedToState(platform::VoiceEngine&, int, int) {}

}  // namespace brevora
