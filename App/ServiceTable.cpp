#include "App/ServiceTable.h"

#include <filesystem>

#include "BrevoraRtcPlugin/BrevoraRtcPlugin.h"
#include "engine/JanusEngine.h"
#include "platform/linux/CallRinger.h"
#include "platform/linux/FeedbackVibration.h"
#include "platform/linux/GstAudioPlayer.h"
#include "platform/linux/NotificationCallProvider.h"
#include "platform/linux/PulseAudioSession.h"
#include "platform/linux/SqliteKeyValueStore.h"
#include "platform/linux/SystemDeviceLog.h"
#include "platform/linux/UnifiedPush.h"
#include "platform/unavailable/UnavailableServices.h"

namespace brevora::app {

namespace {

namespace na = platform::unavailable;
using platform::sim::SimPlatform;

template <class Stand, class Interface>
std::unique_ptr<Interface> refusing(const std::string& why) {
  return std::make_unique<Stand>(why);
}
template <class Stand, class Interface>
std::unique_ptr<Interface> silent(const std::string&) {
  return std::make_unique<Stand>();
}

// Runs while context.deviceLog is still null, so nothing here may use it.
RealService<platform::DeviceLog> systemLog(const RealContext& context) {
  return {std::make_unique<platform::linux_log::SystemDeviceLog>(context.options.profile.logName()),
          {}};
}

RealService<platform::KeyValueStore> storeFile(const RealContext& context) {
  const auto path = context.options.storePath ? std::filesystem::path(*context.options.storePath)
                                              : context.options.profile.storePath();
  auto opened = platform::linux_sqlite::openKeyValueStore(path, *context.deviceLog);
  // The memory fallback keeps the values for this run only: not the service asked for.
  if (!opened.inFile) return {nullptr, "the store file cannot be used"};
  return {std::move(opened.store), {}};
}

RealService<platform::VoiceEngineFactory> janusEngine(const RealContext& context) {
  std::vector<std::string> problems;
  // A bad setting is logged and does not by itself stop the engine; an empty server list or
  // missing elements do.
  auto settings = engine::EngineSettings::fromEnvironment(&problems);
  // The settings' problems name the variable and never its value: a secret may be in it.
  for (const auto& problem : problems)
    context.deviceLog->line("Brevora engine settings failed: " + problem);
  if (settings.janusUrls.empty()) return {nullptr, "no Janus server set (BREVORA_JANUS_URLS)"};
  if (auto missing = engine::JanusEngineFactory::missingElements()) return {nullptr, *missing};
  return {std::make_unique<engine::JanusEngineFactory>(std::move(settings), context.soundServer,
                                                       context.deviceLog),
          {}};
}

// The permission needs the store, so this row must come after it. The session and gstPlayers are
// given the same SoundServer object.
RealService<platform::AudioSession> pulseSession(const RealContext& context) {
  auto permission = std::make_shared<platform::linux_audio::MicrophonePermission>(
      *context.store, context.options.microphoneGranted, context.options.microphonePrompt);
  return {std::make_unique<platform::linux_audio::PulseAudioSession>(context.soundServer,
                                                                     std::move(permission)),
          {}};
}

RealService<platform::AudioPlayerFactory> gstPlayers(const RealContext& context) {
  if (auto missing = platform::linux_audio::GstAudioPlayerFactory::missingElements()) {
    return {nullptr, *missing};
  }
  return {std::make_unique<platform::linux_audio::GstAudioPlayerFactory>(context.soundServer), {}};
}

RealService<platform::Vibration> feedback(const RealContext&) {
  if (auto why = platform::linux_feedback::FeedbackVibration::unavailable()) return {nullptr, *why};
  return {std::make_unique<platform::linux_feedback::FeedbackVibration>(), {}};
}

RealService<platform::PushRegistryFactory> unifiedPush(const RealContext& context) {
  namespace up = platform::linux_push;
  auto connector = context.options.pushConnector;
  up::RegistrySetup setup;
  setup.pushWaiting = context.options.pushWaiting;
  if (!connector) {
    // brevora-cli owns no bus name: distributors reach it at its unique name while it runs, and
    // its registration is kept apart from the window's.
    std::string why;
    // A failed open makes the row unavailable, with the connector's own reason. The key prefix is
    // set only on this path, so a connector handed in by the window keeps the setup's default.
    connector = up::UnifiedPushConnector::open("", "", &why);
    if (!connector) return {nullptr, why};
    setup.storeKeyPrefix = "brevora.unifiedpush.cli.";
  }
  return {std::make_unique<up::UnifiedPushRegistryFactory>(connector, *context.store,
                                                           *context.deviceLog, setup),
          {}};
}

RealService<platform::CallProviderFactory> notifications(const RealContext& context) {
  using platform::linux_notify::NotificationCallProviderFactory;
  if (auto why = NotificationCallProviderFactory::unavailable()) return {nullptr, *why};
  platform::linux_notify::NotificationSettings settings;
  settings.raiseWindow = context.options.raiseWindow;
  settings.soundServer = context.soundServer;
  // The call screen rings on its own: feedbackd where it runs, else the ringtone, whose
  // streams keep the "event" role whatever the audio session sets for the web layer's.
  platform::linux_ring::RingerSettings ringer;
  ringer.ringtone = [] { return BrevoraRtcPlugin::makeRingtoneData(); };
  // An empty result means no element is missing. Otherwise players stays unset and the call
  // provider is still built, so missing elements do not make the whole row unavailable.
  if (!platform::linux_audio::GstAudioPlayerFactory::missingElements()) {
    // A separate SoundServer object for the same server: with context.soundServer here, the
    // session's settings could reach the ringing too.
    ringer.players = std::make_shared<platform::linux_audio::GstAudioPlayerFactory>(
        std::make_shared<platform::linux_audio::SoundServer>(context.soundServer->server()));
  }
  settings.ringer = std::make_shared<platform::linux_ring::CallRinger>(std::move(ringer));
  return {std::make_unique<NotificationCallProviderFactory>(context.mainLoop, std::move(settings)),
          {}};
}

// Takes over when storeFile refuses, which also discards the memory fallback it was given. The run
// goes on with a store for the later rows, though this one is listed as unavailable.
std::unique_ptr<platform::KeyValueStore> storeInMemory(const std::string&) {
  return std::make_unique<platform::InMemoryKeyValueStore>();
}

}  // namespace

// Environment wires the rows in this order: storeFile dereferences the log, and audioSession and
// pushRegistry dereference the store. Environment releases its own slots_ tuple from last to
// first, so keep both tuples in the same order.
const std::tuple<ServiceRow<platform::DeviceLog>, ServiceRow<platform::KeyValueStore>,
                 ServiceRow<platform::VoiceEngineFactory>, ServiceRow<platform::AudioSession>,
                 ServiceRow<platform::AudioPlayerFactory>, ServiceRow<platform::Vibration>,
                 ServiceRow<platform::PushRegistryFactory>,
                 ServiceRow<platform::CallProviderFactory>>&
serviceTable() {
  static const auto table = std::make_tuple(
      ServiceRow<platform::DeviceLog>{
          "log", [](SimPlatform& s) -> platform::DeviceLog& { return s.deviceLog; }, systemLog,
          nullptr},
      ServiceRow<platform::KeyValueStore>{
          "store", [](SimPlatform& s) -> platform::KeyValueStore& { return s.store; }, storeFile,
          storeInMemory, [](const Options& o) { return o.storePath.has_value(); }},
      ServiceRow<platform::VoiceEngineFactory>{
          "engine", [](SimPlatform& s) -> platform::VoiceEngineFactory& { return s.engineFactory; },
          janusEngine, silent<na::VoiceEngineFactoryUnavailable, platform::VoiceEngineFactory>},
      ServiceRow<platform::AudioSession>{
          "audioSession", [](SimPlatform& s) -> platform::AudioSession& { return s.audioSession; },
          pulseSession, refusing<na::AudioSessionUnavailable, platform::AudioSession>},
      ServiceRow<platform::AudioPlayerFactory>{
          "player", [](SimPlatform& s) -> platform::AudioPlayerFactory& { return s.audioPlayers; },
          gstPlayers, refusing<na::AudioPlayerFactoryUnavailable, platform::AudioPlayerFactory>},
      ServiceRow<platform::Vibration>{
          "vibration", [](SimPlatform& s) -> platform::Vibration& { return s.vibration; }, feedback,
          silent<na::VibrationUnavailable, platform::Vibration>},
      ServiceRow<platform::PushRegistryFactory>{
          "pushRegistry",
          [](SimPlatform& s) -> platform::PushRegistryFactory& { return s.pushRegistries; },
          unifiedPush, silent<na::PushRegistryFactoryUnavailable, platform::PushRegistryFactory>},
      ServiceRow<platform::CallProviderFactory>{
          "callProvider",
          [](SimPlatform& s) -> platform::CallProviderFactory& { return s.callProviders; },
          notifications,
          refusing<na::CallProviderFactoryUnavailable, platform::CallProviderFactory>});
  return table;
}

}  // namespace brevora::app
