#pragma once
// Every platform service on its recording double, sharing one recorder and one manual-clock
// main loop. Monitor-side doubles live beside these.
#include "platform/KeyValueStore.h"
#include "platform/RunLoop.h"
#include "platform/sim/CallRecorder.h"
#include "platform/sim/SimAudio.h"
#include "platform/sim/SimMonitor.h"
#include "platform/sim/SimVoiceEngine.h"

namespace platform::sim {

struct SimPlatform {
  // Manual: timers fire only when the clock is advanced. Real: a run loop on the steady clock,
  // for stand-ins of services that have no real implementation yet.
  explicit SimPlatform(RunLoop::Clock clock = RunLoop::Clock::Manual);

  CallRecorder recorder;
  RunLoop mainLoop;
  SimVoiceEngineFactory engineFactory{recorder};
  SimAudioSession audioSession{recorder};
  SimAudioPlayerFactory audioPlayers{recorder};
  SimVibration vibration{recorder};
  SimDeviceLog deviceLog{recorder};
  SimPushRegistryFactory pushRegistries{recorder};
  SimCallProviderFactory callProviders{recorder};
  InMemoryKeyValueStore store;  // the store of simulated runs without a store file
};

}  // namespace platform::sim
