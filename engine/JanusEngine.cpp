#include "engine/JanusEngine.h"

#include <glib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <mutex>
#include <vector>

#include "base/glib/GLibPtr.h"
#include "base/glib/Worker.h"
#include "engine/CallAttempt.h"
#include "engine/CallAudio.h"
#include "engine/CallMedia.h"
#include "engine/JanusTransport.h"
#include "engine/NetworkWatch.h"
#include "engine/Rooms.h"

namespace engine {

namespace {

using platform::ConnectionChangedReason;
using platform::ConnectionState;

// The engine's refusal codes, as web layers know them.
constexpr int kInvalidArgument = -2;
constexpr int kNotInitialized = -7;
constexpr int kAlreadyInChannel = -17;

// The user's choices for the call's audio, held in one place (on the engine's thread) and given
// to each call's media and to the phone's audio routing.
struct Preferences {
  bool microphoneAllowed = false;  // the person's permission: no recording stream without it
  bool muted = false;
  int recordingVolume = 100;
  int playbackVolume = 100;
  bool speaker = true;
};

// CallMedia as the call's state machine drives it: its GStreamer events handed over to the
// engine's thread.
class EngineMedia final : public AttemptMedia {
 public:
  static std::unique_ptr<EngineMedia> make(base::glib::Worker& worker,
                                           const EngineSettings& settings,
                                           const platform::linux_audio::SoundServer* sound,
                                           AttemptMedia::Events events,
                                           std::function<void(const DeviceReport&)> device,
                                           const ReceivedAudio& received, const SentAudio& sent,
                                           std::string& why) {
    auto made = std::unique_ptr<EngineMedia>(new EngineMedia());
    // What GStreamer's threads say reaches the machine on the engine's thread, and only while
    // this media lives: its owner's generation check drops the rest.
    auto target = std::make_shared<AttemptMedia::Events>(std::move(events));
    made->events_ = target;
    std::weak_ptr<AttemptMedia::Events> weak = target;
    const auto relay = [&worker, weak](auto call) {
      worker.post([weak, call = std::move(call)] {
        if (auto events = weak.lock()) call(*events);
      });
    };
    CallMedia::Events media;
    media.offer = [relay](std::string sdp) {
      relay([sdp = std::move(sdp)](AttemptMedia::Events& e) { e.offer(sdp); });
    };
    media.candidate = [relay](unsigned mline, std::string candidate) {
      relay([mline, candidate = std::move(candidate)](AttemptMedia::Events& e) {
        e.candidate(mline, candidate);
      });
    };
    media.gatheringDone = [relay] { relay([](AttemptMedia::Events& e) { e.gatheringDone(); }); };
    media.connection = [relay](int state) {
      relay([state](AttemptMedia::Events& e) { e.connection(state); });
    };
    media.ice = [relay](int state) { relay([state](AttemptMedia::Events& e) { e.ice(state); }); };
    media.failure = [relay](std::string why) {
      relay([why = std::move(why)](AttemptMedia::Events& e) { e.failure(why); });
    };
    media.expectedLoss = [relay](int percent) {
      relay([percent](AttemptMedia::Events& e) { e.expectedLoss(percent); });
    };
    // A sound device is no matter of the call's state: straight to the engine, never the machine.
    media.deviceProblem = [relay, device = std::move(device)](DeviceReport report) {
      relay([device, report = std::move(report)](AttemptMedia::Events&) { device(report); });
    };
    made->media_ = CallMedia::prepare(settings, sound, std::move(media), received, why, sent);
    if (!made->media_) return nullptr;
    return made;
  }

  void start() override { media_->start(); }
  void answer(const std::string& sdp) override { media_->answer(sdp); }
  bool restartIce() override { return media_->restartIce(); }
  std::int64_t lastNetworkPacketUs() const override { return media_->lastNetworkPacketUs(); }
  int expectedLossPercent() const override { return media_->expectedLossPercent(); }

  void apply(const Preferences& p) {
    media_->setMicrophoneAllowed(p.microphoneAllowed);
    media_->setMuted(p.muted);
    media_->setRecordingVolume(p.recordingVolume);
    media_->setPlaybackVolume(p.playbackVolume);
  }
  CallMedia& media() { return *media_; }

 private:
  EngineMedia() = default;
  std::shared_ptr<AttemptMedia::Events> events_;
  std::unique_ptr<CallMedia> media_;
};

}  // namespace

// One engine: a worker thread of its own, where every request, event, timer and callback of its
// calls happens. The call itself is CallAttempt's; this is the threading shell around it.
class JanusEngine final : public platform::VoiceEngine {
 public:
  JanusEngine(const EngineSettings& settings,
              std::shared_ptr<platform::linux_audio::SoundServer> sound,
              platform::RtcEngineConfig config,
              std::weak_ptr<platform::VoiceEngineDelegate> delegate, ReceivedAudio received,
              SentAudio sent, platform::DeviceLog* log)
      : core_(std::make_shared<Core>()) {
    core_->self = this;
    core_->settings = settings;
    core_->sound = std::move(sound);
    core_->config = std::move(config);
    core_->delegate = std::move(delegate);
    core_->received = std::move(received);
    core_->sent = std::move(sent);
    core_->deviceLog = log;
    core_->worker = std::make_unique<base::glib::Worker>("brevora-engine");
    core_->audio = std::make_unique<CallAudio>(*core_->worker);
    core_->worker->post([core = core_] { core->start(); });
  }

  ~JanusEngine() override { shutdown(); }

  // Ends every call, thread, socket and pipeline of the engine; no callback starts once this is
  // called, and none runs once it returns (from one of its own callbacks: once that returns).
  void shutdown() {
    {
      std::lock_guard lock(core_->mutex);
      if (core_->shut) return;
      core_->shut = true;
    }
    base::glib::Worker& worker = *core_->worker;
    // From one of our own callbacks the engine may be gone before the tasks behind it run.
    if (worker.onThread()) core_->silenced = true;
    // Tasks already queued (a leave's state change among them) still run and report; the
    // teardown silences the engine after them.
    worker.stop(
        [core = core_](std::function<void()> quit) {
          core->silenced = true;
          core->audio->callEnded();
          if (!core->machine) {
            quit();
            return;
          }
          core->machine->shutdown(std::move(quit));
        },
        [core = core_] {
          // Sockets and bus calls letting go; then everything goes on this thread.
          if ((core->machine && core->machine->busy()) || core->audio->busy()) return true;
          core->machine.reset();
          core->network.reset();
          return false;
        });
  }

  int enableAudio() override { return shut() ? kNotInitialized : 0; }
  // The microphone permission: no recording stream until it is given.
  int enableLocalAudio(bool enabled) override {
    return preference([enabled](Preferences& p) { p.microphoneAllowed = enabled; });
  }
  int setClientRole(platform::ClientRole) override { return shut() ? kNotInitialized : 0; }

  int muteLocalAudioStream(bool muted) override {
    return preference([muted](Preferences& p) { p.muted = muted; });
  }
  int adjustRecordingSignalVolume(int volume) override {
    volume = std::clamp(volume, 0, 100);
    return preference([volume](Preferences& p) { p.recordingVolume = volume; });
  }
  int adjustPlaybackSignalVolume(int volume) override {
    volume = std::clamp(volume, 0, 100);
    return preference([volume](Preferences& p) { p.playbackVolume = volume; });
  }
  int setEnableSpeakerphone(bool enabled) override {
    return preference([enabled](Preferences& p) { p.speaker = enabled; });
  }

  std::int32_t joinChannelByToken(const std::string& token, const std::string& channel,
                                  const std::string& userAccount,
                                  const platform::RtcChannelMediaOptions&) override {
    if (shut()) return kNotInitialized;
    const EngineSettings& settings = core_->settings;
    if (channel.empty() || settings.janusUrls.empty()) return kInvalidArgument;
    auto ranking = serverRanking(settings.janusUrls, core_->config.appId, channel);
    if (ranking.empty()) return kInvalidArgument;
    // A server the engine cannot (or must not) speak to: refused before anything starts,
    // whichever of the list the channel would move to later.
    if (auto why = settings.unusableUrl()) {
      if (core_->deviceLog != nullptr)
        core_->deviceLog->line("Brevora engine join failed: " + *why);
      return kInvalidArgument;
    }
    if (core_->inCall.exchange(true)) return kAlreadyInChannel;
    CallSettings call;
    for (auto i : ranking) call.servers.push_back(settings.janusUrls[i]);
    call.room = roomFor(core_->config.appId, channel);
    call.roomKey = settings.roomKey;
    call.display = userAccount;
    core_->worker->post([core = core_, call = std::move(call), token, channel]() mutable {
      core->channel = channel;
      core->network->watch(call.servers.front());
      core->machine->join(std::move(call), token, core->network->reachable());
    });
    return 0;
  }

  int renewToken(const std::string& token) override {
    return core_->worker->post([core = core_, token] { core->machine->renewToken(token); })
               ? 0
               : kNotInitialized;
  }

  int leaveChannel() override {
    core_->inCall = false;
    return core_->worker->post([core = core_] { core->machine->leave(); }) ? 0 : kNotInitialized;
  }

  // From another thread than the engine's: asked of the media on the engine's thread.
  std::optional<MediaStats> mediaStats() {
    auto answer = core_->worker->call([core = core_]() -> std::optional<MediaStats> {
      auto* media = core->media();
      return media ? std::optional(media->media().stats()) : std::nullopt;
    });
    return answer ? *answer : std::nullopt;
  }

  // From another thread than the engine's: asked of the media on the engine's thread.
  std::optional<std::int64_t> playbackLatencyNs() {
    auto answer = core_->worker->call([core = core_]() -> std::optional<std::int64_t> {
      auto* media = core->media();
      return media ? media->media().playbackLatencyNs() : std::nullopt;
    });
    return answer ? *answer : std::nullopt;
  }

 private:
  // Everything the engine's thread uses, held by its tasks: a worker stopped from one of its own
  // callbacks runs on after the engine object is gone.
  struct Core final : CallObserver {
    platform::VoiceEngine* self = nullptr;  // used only while not silenced
    EngineSettings settings;
    std::shared_ptr<platform::linux_audio::SoundServer> sound;
    platform::RtcEngineConfig config;
    std::weak_ptr<platform::VoiceEngineDelegate> delegate;
    ReceivedAudio received;
    SentAudio sent;
    platform::DeviceLog* deviceLog = nullptr;
    std::unique_ptr<base::glib::Worker> worker;
    std::unique_ptr<CallAudio> audio;

    std::mutex mutex;
    bool shut = false;  // under mutex
    std::atomic<bool> silenced{false};
    std::atomic<bool> inCall{false};

    // On the engine's thread.
    Preferences preferences;
    std::string channel;
    std::unique_ptr<CallAttempt> machine;
    std::unique_ptr<NetworkWatch> network;

    void start() {
      network = std::make_unique<NetworkWatch>([this](bool reachable, bool changed) {
        if (machine) machine->network(reachable, changed);
      });
      machine = std::make_unique<CallAttempt>(
          worker->context(),
          [this](AttemptMedia::Events events, std::string& why) -> std::unique_ptr<AttemptMedia> {
            auto made = EngineMedia::make(
                *worker, settings, sound.get(), std::move(events),
                [this](const DeviceReport& report) { deviceProblem(report); }, received, sent, why);
            if (made) made->apply(preferences);
            return made;
          },
          [this](const std::string& url) {
            return makeJanusTransport(url, settings.apiSecret, settings.caFile);
          },
          *this, AttemptTimings{}, [] { return NetworkWatch::localAddresses(); });
      machine->prepare();
    }

    EngineMedia* media() const {
      return machine ? static_cast<EngineMedia*>(machine->media()) : nullptr;
    }

    std::shared_ptr<platform::VoiceEngineDelegate> listener() {
      return silenced ? nullptr : delegate.lock();
    }

    void state(ConnectionState s, ConnectionChangedReason reason) override {
      if (auto d = listener()) d->connectionChangedToState(*self, s, reason);
    }
    void error(int code) override {
      if (auto d = listener()) d->didOccurError(*self, code);
    }
    void joined(std::uint32_t uid, int elapsedMs) override {
      if (auto d = listener()) d->didJoinChannel(*self, channel, uid, elapsedMs);
    }
    void userJoined(const std::string& account) override {
      if (auto d = listener()) d->userJoined(*self, account);
    }
    void userOffline(const std::string& account, int reason) override {
      if (auto d = listener()) d->userOffline(*self, account, reason);
    }
    void tokenWillExpire(std::int64_t expiresInMs) override {
      if (auto d = listener()) d->tokenWillExpire(*self, expiresInMs);
    }
    void log(const std::string& line) override {
      if (deviceLog != nullptr) deviceLog->line(line);
    }
    // A sound device stalled or works again: logged and told; the call goes on (the media
    // reopens the device).
    void deviceProblem(const DeviceReport& report) {
      log(report.line);
      if (auto d = listener()) {
        d->audioDeviceStateChanged(*self,
                                   report.device == MediaDevice::Microphone
                                       ? platform::AudioDevice::Microphone
                                       : platform::AudioDevice::Speaker,
                                   report.working ? platform::AudioDeviceState::Working
                                                  : platform::AudioDeviceState::Stalled);
      }
    }
    void callAudio(bool up) override {
      if (up) {
        audio->callStarted();
      } else {
        audio->callEnded();
      }
    }
  };

  bool shut() {
    std::lock_guard lock(core_->mutex);
    return core_->shut;
  }

  // A preference changes in its one place, then reaches the media and the audio routing.
  int preference(std::function<void(Preferences&)> change) {
    const bool posted = core_->worker->post([core = core_, change = std::move(change)] {
      const bool speaker = core->preferences.speaker;
      change(core->preferences);
      if (auto* media = core->media()) media->apply(core->preferences);
      if (core->preferences.speaker != speaker) core->audio->setSpeaker(core->preferences.speaker);
    });
    return posted ? 0 : kNotInitialized;
  }

  std::shared_ptr<Core> core_;
};

struct JanusEngineFactory::State {
  EngineSettings settings;
  std::shared_ptr<platform::linux_audio::SoundServer> sound;
  platform::DeviceLog* log = nullptr;
  std::mutex mutex;
  std::shared_ptr<JanusEngine> engine;  // under mutex
  ReceivedAudio tap;                    // under mutex
  SentAudio sentTap;                    // under mutex
};

JanusEngineFactory::JanusEngineFactory(EngineSettings settings,
                                       std::shared_ptr<platform::linux_audio::SoundServer> sound,
                                       platform::DeviceLog* log)
    : state_(std::make_unique<State>()) {
  state_->log = log;
  state_->settings = std::move(settings);
  state_->sound = std::move(sound);
}

JanusEngineFactory::~JanusEngineFactory() {
  destroy();
}

std::optional<std::string> JanusEngineFactory::missingElements() {
  return CallMedia::missingElements();
}

std::shared_ptr<platform::VoiceEngine> JanusEngineFactory::sharedEngineWithConfig(
    const platform::RtcEngineConfig& config,
    std::weak_ptr<platform::VoiceEngineDelegate> delegate) {
  std::lock_guard lock(state_->mutex);
  if (!state_->engine) {
    state_->engine =
        std::make_shared<JanusEngine>(state_->settings, state_->sound, config, std::move(delegate),
                                      state_->tap, state_->sentTap, state_->log);
  }
  return state_->engine;
}

void JanusEngineFactory::destroy() {
  std::shared_ptr<JanusEngine> engine;
  {
    std::lock_guard lock(state_->mutex);
    engine = std::move(state_->engine);
  }
  if (engine) engine->shutdown();
}

void JanusEngineFactory::setReceivedAudio(ReceivedAudio tap) {
  std::lock_guard lock(state_->mutex);
  state_->tap = std::move(tap);
}

std::optional<std::int64_t> JanusEngineFactory::playbackLatencyNs() {
  std::shared_ptr<JanusEngine> engine;
  {
    std::lock_guard lock(state_->mutex);
    engine = state_->engine;
  }
  return engine ? engine->playbackLatencyNs() : std::nullopt;
}

std::optional<MediaStats> JanusEngineFactory::mediaStats() {
  std::shared_ptr<JanusEngine> engine;
  {
    std::lock_guard lock(state_->mutex);
    engine = state_->engine;
  }
  return engine ? engine->mediaStats() : std::nullopt;
}

void JanusEngineFactory::setSentAudio(SentAudio tap) {
  std::lock_guard lock(state_->mutex);
  state_->sentTap = std::move(tap);
}

}  // namespace engine
