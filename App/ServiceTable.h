#pragma once
// The platform services of a run, one row each: the service's name, its recording double, its
// real Linux factory (none where there is no implementation yet) and the stand-in that refuses
// clearly where the real one is missing or says it cannot run on this machine. Adding a real
// service takes its implementation file, its CMake line and its `real` entry below.
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <tuple>

#include "App/Profile.h"
#include "platform/AudioPlayer.h"
#include "platform/AudioSession.h"
#include "platform/CallProvider.h"
#include "platform/DeviceLog.h"
#include "platform/KeyValueStore.h"
#include "platform/MainLoop.h"
#include "platform/PushRegistry.h"
#include "platform/Vibration.h"
#include "platform/VoiceEngine.h"
#include "platform/linux/MicrophonePermission.h"
#include "platform/linux/SoundServer.h"
#include "platform/linux/UnifiedPush.h"
#include "platform/sim/SimPlatform.h"

namespace brevora::app {

struct Options {
  bool simulated = false;  // every service on its recording double, manual clock
  // Whose run this is: the store's file when none is named, and the device log's name.
  Profile profile;
  // The persistent store's file, in either mode. Without it: the profile's file when real, memory
  // when simulated.
  std::optional<std::string> storePath;
  // The microphone permission of a run without a window (granted or denied); none: undetermined,
  // and a request is answered denied at once.
  std::optional<bool> microphoneGranted;
  // Asks the person at the window; empty without one.
  platform::linux_audio::PermissionPrompt microphonePrompt;
  // The window's push connector, exported before the application owns its bus name so that a
  // push that starts the application reaches it; none: the push registry opens its own.
  std::shared_ptr<platform::linux_push::UnifiedPushConnector> pushConnector;
  // Told, on the push thread, when a push waits for the call monitor to start.
  std::function<void()> pushWaiting;
  // Brings the window forward on a click on an incoming call (main thread, with the activation
  // token the notification server gave); empty without a window.
  std::function<void(const std::string& activationToken)> raiseWindow;
};

enum class Wiring { Real, Simulated, Unavailable };

// What a real factory may use. The device log is wired first, so every later row has it.
struct RealContext {
  const Options& options;
  platform::DeviceLog* deviceLog;  // null only while the log itself is wired
  platform::MainLoop& mainLoop;
  platform::KeyValueStore* store;  // null only until the store is wired
  // The sound server our audio session and players share.
  const std::shared_ptr<platform::linux_audio::SoundServer>& soundServer;
};

// A real factory's answer: the service, or why it cannot run here.
template <class Interface>
struct RealService {
  std::unique_ptr<Interface> service;
  std::string unavailable;
};

template <class Interface>
struct ServiceRow {
  using Service = Interface;
  const char* name;
  Interface& (*simulated)(platform::sim::SimPlatform& sim);
  RealService<Interface> (*real)(const RealContext& context);  // null: none yet
  std::unique_ptr<Interface> (*unavailable)(const std::string& why);
  // A simulated run that takes the real one all the same (a store file named with --store).
  bool (*realWhenSimulated)(const Options& options) = nullptr;
};

// Every row, in the order they are wired.
const std::tuple<ServiceRow<platform::DeviceLog>, ServiceRow<platform::KeyValueStore>,
                 ServiceRow<platform::VoiceEngineFactory>, ServiceRow<platform::AudioSession>,
                 ServiceRow<platform::AudioPlayerFactory>, ServiceRow<platform::Vibration>,
                 ServiceRow<platform::PushRegistryFactory>,
                 ServiceRow<platform::CallProviderFactory>>&
serviceTable();

}  // namespace brevora::app
