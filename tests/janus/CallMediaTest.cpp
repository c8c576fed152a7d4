// The call's media against a real Janus and a real sound server: the microphone only with
// permission, sound devices that stall (a speaker that takes nothing, a microphone that gives
// nothing) reported and reopened while the call goes on, and loss and jitter on the link met by
// FEC, concealment and a wider jitter buffer.
#include <gtest/gtest.h>

#include <chrono>
#include <iostream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "engine/CallMedia.h"
#include "engine/JanusEngine.h"
#include "engine/Rooms.h"
#include "platform/DeviceLog.h"
#include "platform/linux/SoundServer.h"
#include "tests/janus/EngineSupport.h"
#include "tests/support/CliProcess.h"
#include "tests/support/PulseServer.h"
#include "tests/support/janus/BadLink.h"
#include "tests/support/janus/JanusNet.h"

namespace brevora::test {
namespace {

using platform::AudioDevice;
using platform::AudioDeviceState;
using platform::ConnectionState;

constexpr double kLow = 440;
constexpr double kHigh = 880;
constexpr double kHeard = 0.03;   // a tone heard: within 20 dB of the 0.3 sent
constexpr double kFloor = 0.003;  // a tone absent: 40 dB below
constexpr const char* kAppId = "brevora-media-test";

// The device log, in order.
class LogLines final : public platform::DeviceLog {
 public:
  void line(const std::string& text) override {
    std::lock_guard lock(mutex_);
    lines_.push_back(text);
  }
  bool has(const std::string& prefix) const {
    std::lock_guard lock(mutex_);
    for (const auto& l : lines_) {
      if (l.rfind(prefix, 0) == 0) return true;
    }
    return false;
  }
  std::string all() const {
    std::lock_guard lock(mutex_);
    std::string out;
    for (const auto& l : lines_) out += l + "\n";
    return out.empty() ? "(none)" : out;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> lines_;
};

// The engine's callbacks, device reports among them.
class MediaDelegate final : public RecordingDelegate {
 public:
  using Report = std::pair<AudioDevice, AudioDeviceState>;
  void audioDeviceStateChanged(platform::VoiceEngine&, AudioDevice device,
                               AudioDeviceState state) override {
    std::lock_guard lock(mutex_);
    reports_.emplace_back(device, state);
  }
  std::vector<Report> reports() const {
    std::lock_guard lock(mutex_);
    return reports_;
  }
  bool reported(AudioDevice device, AudioDeviceState state) const {
    const auto all = reports();
    return std::find(all.begin(), all.end(), Report{device, state}) != all.end();
  }
  // No state but connected since the call came up.
  bool stayedConnected() const {
    const auto s = states();
    const auto up = std::find(s.begin(), s.end(), std::pair{3, 1});
    return up != s.end() && std::all_of(up, s.end(), [](const auto& x) { return x.first == 3; });
  }

 private:
  mutable std::mutex mutex_;
  std::vector<Report> reports_;
};

struct Party {
  std::string user;
  HeardAudio heard;
  LogLines log;
  std::shared_ptr<MediaDelegate> delegate = std::make_shared<MediaDelegate>();
  std::unique_ptr<engine::JanusEngineFactory> kit;
  std::shared_ptr<platform::VoiceEngine> engine;

  ~Party() {
    if (kit) kit->destroy();
  }
  bool joined() const { return delegate->has({RecordingDelegate::Event::Joined, 0, 0}); }
  engine::MediaStats stats() const { return kit->mediaStats().value_or(engine::MediaStats{}); }
  std::string describe() const {
    const auto s = stats();
    return user + ": callbacks " + delegate->describe() + "; log " + log.all() + "; heard " +
           std::to_string(heard.samples()) + " samples; jitter buffer " +
           std::to_string(s.jitterBufferMs) + " ms, jitter " + std::to_string(s.jitterMs) +
           " ms, loss " + std::to_string(s.receiveLossPercent) + " %, expected " +
           std::to_string(s.expectedLossPercent) + " %, encoder " +
           std::to_string(s.encoderLossPercent) + " %, decoder FEC " +
           (s.decoderFec ? "on" : "off") + ", late " + std::to_string(s.latePackets);
  }
};

class CallMediaTest : public testing::Test {
 protected:
  void SetUp() override {
    if (auto why = janusNetUnavailable()) GTEST_SKIP() << *why;
    ASSERT_NE(currentNet(), nullptr);
    if (auto missing = engine::JanusEngineFactory::missingElements()) {
      FAIL() << "the engine cannot run here: " << *missing;
    }
    if (PulseServer::unavailable()) GTEST_SKIP() << "no sound server";
    // At the call's rate: a suspended sink may switch to a new stream's rate when it resumes,
    // which the harness's recorder would hear pitched.
    pulse_ = std::make_unique<PulseServer>(PulseServer::Options{
        .rate = 48000, .toneFrequency = static_cast<unsigned>(kLow), .deadMicrophone = true});
    sound_ = std::make_shared<platform::linux_audio::SoundServer>(pulse_->server());
    janus_ = std::make_unique<JanusServer>(*currentNet());
  }

  void TearDown() override {
    if (!HasFailure() || !janus_) return;
    const auto log = janus_->log();
    std::cerr << "---- Janus log (end) ----\n"
              << log.substr(log.size() > 4000 ? log.size() - 4000 : 0);
  }

  // A prepared engine: a tone (or what `adjust` makes of it) for a microphone, a file for a
  // speaker; the microphone allowed unless told.
  Party& party(const std::string& user, double tone, bool allowed = true,
               const std::function<void(engine::EngineSettings&)>& adjust = {}) {
    auto p = std::make_unique<Party>();
    p->user = user;
    engine::EngineSettings s;
    s.janusUrls = {janus_->url()};
    s.roomKey = janus_->adminKey();
    s.allowInsecure = true;  // plain HTTP inside the test network
    s.jitterMs = 40;
    s.sourceDescription =
        "audiotestsrc is-live=true wave=sine freq=" + std::to_string(static_cast<int>(tone)) +
        " volume=0.3";
    s.sinkDescription = p->heard.sinkDescription();
    if (adjust) adjust(s);
    p->kit = std::make_unique<engine::JanusEngineFactory>(std::move(s), sound_, &p->log);
    platform::RtcEngineConfig config;
    config.setAppId(kAppId);
    p->engine = p->kit->sharedEngineWithConfig(config, p->delegate);
    EXPECT_NE(p->engine, nullptr);
    if (p->engine) p->engine->enableLocalAudio(allowed);
    parties_.push_back(std::move(p));
    return *parties_.back();
  }

  static void joinBoth(Party& a, Party& b, const std::string& channel) {
    ASSERT_EQ(a.engine->joinChannelByToken("tok", channel, a.user, {}), 0);
    ASSERT_EQ(b.engine->joinChannelByToken("tok", channel, b.user, {}), 0);
    ASSERT_TRUE(eventually([&] { return a.joined() && b.joined(); })) << a.describe() << "\n"
                                                                      << b.describe();
  }

  // `p` heard `samples` more after `from`.
  static bool heardMore(const Party& p, std::size_t from, std::size_t samples) {
    return p.heard.samples() >= from + samples;
  }

  std::unique_ptr<PulseServer> pulse_;
  std::shared_ptr<platform::linux_audio::SoundServer> sound_;
  std::unique_ptr<JanusServer> janus_;
  std::vector<std::unique_ptr<Party>> parties_;  // before the server goes
};

// Until the person allows it the microphone is not opened at all (no recording stream on the
// sound server) and the others hear silence; once allowed during the call, they hear it; taken
// back, it is closed again.
TEST_F(CallMediaTest, TheMicrophoneOpensOnlyWhileAllowed) {
  auto& alice = party("alice", 0, /*allowed=*/false, [](engine::EngineSettings& s) {
    s.sourceDescription.clear();
    s.audioSource = PulseServer::kMicrophoneName;
  });
  auto& bob = party("bob", kHigh);
  joinBoth(alice, bob, "permission");
  // Bob hears the call (it carries silence) for a while: long enough for a microphone to open
  // and be heard, had it been opened.
  const auto start = bob.heard.samples();
  ASSERT_TRUE(eventually([&] { return heardMore(bob, start, 3 * HeardAudio::kWindow); }))
      << bob.describe();
  EXPECT_TRUE(pulse_->sourceOutputs().empty());
  EXPECT_LT(bob.heard.level(kLow), kFloor) << bob.describe();
  EXPECT_FALSE(alice.stats().microphoneOpen);

  alice.engine->enableLocalAudio(true);
  EXPECT_TRUE(eventually([&] { return pulse_->sourceOutputs().size() == 1; }));
  EXPECT_TRUE(eventually([&] { return bob.heard.level(kLow) > kHeard; }))
      << "level " << bob.heard.level(kLow) << "; " << bob.describe();

  alice.engine->enableLocalAudio(false);
  EXPECT_TRUE(eventually([&] { return pulse_->sourceOutputs().empty(); }));
  EXPECT_TRUE(eventually([&] { return bob.heard.level(kLow) < kFloor; })) << bob.describe();
  EXPECT_TRUE(alice.delegate->stayedConnected()) << alice.describe();
}

// The whole path from the command line: brevora-cli opens a recording stream for the call only
// with --microphone granted; without it (nobody to ask: denied) the call goes on without one.
TEST_F(CallMediaTest, BrevoraCliRecordsOnlyWithTheMicrophoneGranted) {
  for (const bool granted : {false, true}) {
    std::vector<std::string> args;
    if (granted) args = {"--microphone", "granted"};
    CliProcess cli(args, {"BREVORA_JANUS_URLS=" + janus_->url(),
                          "BREVORA_JANUS_ROOM_KEY=" + janus_->adminKey(),
                          "BREVORA_JANUS_ALLOW_INSECURE=1", "PULSE_SERVER=" + pulse_->server()});
    cli.send({{"id", "j"},
              {"method", "join"},
              {"plugin", "BrevoraRtc"},
              {"options", {{"appId", "cli-app"}, {"channel", "cli-mic"}, {"uid", "7"}}}});
    const auto joined = cli.readId("j", kJanusDeadline);
    ASSERT_TRUE(joined.has_value() && joined->contains("resolved")) << cli.stderrText();
    // The call started before the join resolved: an allowed microphone is open by now.
    if (granted) {
      EXPECT_TRUE(eventually([&] { return pulse_->sourceOutputs().size() == 1; }));
    } else {
      EXPECT_TRUE(pulse_->sourceOutputs().empty());
    }
    cli.call({{"id", "l"}, {"method", "leave"}, {"plugin", "BrevoraRtc"}});
    EXPECT_TRUE(eventually([&] { return pulse_->sourceOutputs().empty(); }));
  }
}

// A microphone that opens but never gives a sample (a suspended device): reopened once, then
// reported to the delegate and the device log while the call goes on with silence; once the
// device gives sound, reported working again.
TEST_F(CallMediaTest, AMicrophoneThatGivesNothingIsReopenedThenReportedAndTheCallGoesOn) {
  auto& alice = party("alice", 0, true, [](engine::EngineSettings& s) {
    s.sourceDescription.clear();
    s.audioSource = PulseServer::kDeadMicrophoneName;
  });
  auto& bob = party("bob", kHigh);
  joinBoth(alice, bob, "dead-microphone");
  ASSERT_TRUE(eventually([&] { return pulse_->sourceOutputs().size() == 1; }));
  const auto first = pulse_->sourceOutputs().front().index;

  ASSERT_TRUE(eventually([&] {
    return alice.delegate->reported(AudioDevice::Microphone, AudioDeviceState::Stalled);
  })) << alice.describe();
  EXPECT_TRUE(alice.log.has("Brevora microphone silent: ")) << alice.log.all();
  EXPECT_GE(alice.stats().microphoneReopened, 1u);
  // Reopened: a recording stream of its own, not the first one.
  const auto now = pulse_->sourceOutputs();
  ASSERT_EQ(now.size(), 1u);
  EXPECT_NE(now.front().index, first);
  // The call went on meanwhile: bob kept hearing it (silence), nobody reconnected.
  const auto heard = bob.heard.samples();
  EXPECT_TRUE(eventually([&] { return heardMore(bob, heard, HeardAudio::kWindow); }));
  EXPECT_TRUE(alice.delegate->stayedConnected()) << alice.describe();

  pulse_->suspendSink(PulseServer::kDeadMicrophoneSink, false);
  EXPECT_TRUE(eventually([&] {
    return alice.delegate->reported(AudioDevice::Microphone, AudioDeviceState::Working);
  })) << alice.describe();
  EXPECT_TRUE(alice.log.has("Brevora microphone working again")) << alice.log.all();
}

// The speaker's device stops taking audio for two seconds (suspended) while the call's packets
// keep coming: a device problem, not a network one. No reconnection; the speaker is reported
// stalled, reopened, and once the device takes audio again the other is heard again.
TEST_F(CallMediaTest, AStalledSpeakerIsReopenedWithoutTouchingTheCall) {
  auto& alice = party("alice", kLow, true, [this](engine::EngineSettings& s) {
    s.sinkDescription.clear();
    s.audioSink = pulse_->sinkName();
  });
  auto& bob = party("bob", kHigh);
  auto recorder = pulse_->record();
  joinBoth(alice, bob, "stalled-speaker");
  const auto window = static_cast<std::size_t>(pulse_->rate() * 2 / 5);
  const auto hears = [&](std::uint64_t after) {
    const auto size = recorder->size();
    return size >= after + window &&
           toneLevel(recorder->last(window), kHigh, pulse_->rate()) > kHeard;
  };
  ASSERT_TRUE(eventually([&] { return hears(0); })) << alice.describe();

  pulse_->suspendSink(pulse_->sinkName(), true);
  ASSERT_TRUE(eventually([&] {
    return alice.delegate->reported(AudioDevice::Speaker, AudioDeviceState::Stalled);
  })) << alice.describe();
  EXPECT_TRUE(alice.log.has("Brevora speaker stalled: ")) << alice.log.all();
  // Two seconds of a speaker taking nothing, measured by what the speaker took.
  const auto stalledAt = std::chrono::steady_clock::now();
  while (std::chrono::steady_clock::now() - stalledAt < std::chrono::seconds(2)) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  pulse_->suspendSink(pulse_->sinkName(), false);
  const auto resumed = recorder->size();
  EXPECT_TRUE(eventually([&] {
    return alice.delegate->reported(AudioDevice::Speaker, AudioDeviceState::Working);
  })) << alice.describe();
  EXPECT_TRUE(eventually([&] { return hears(resumed); })) << alice.describe();
  EXPECT_GE(alice.stats().speakerReopened, 1u);
  EXPECT_TRUE(alice.delegate->stayedConnected()) << alice.describe();
  EXPECT_TRUE(bob.delegate->stayedConnected()) << bob.describe();
}

// A fifth of the packets lost each way on the link. The receiving side sees the loss of the
// server's stream, turns its decoder's FEC on and asks the server's encoder to expect the loss;
// the sending side hears of its own stream's loss from the server's receiver reports, and its
// encoder prepares for it. Nobody reconnects.
TEST_F(CallMediaTest, LossOnTheLinkTurnsOnFecBothWays) {
  auto& alice = party("alice", kLow);
  auto& bob = party("bob", kHigh);
  joinBoth(alice, bob, "lossy");
  const auto before = bob.stats();
  EXPECT_FALSE(before.decoderFec);
  EXPECT_EQ(before.expectedLossPercent, 5);

  LinkLoss loss(*currentNet(), 20, 20);
  for (const Party* p : {&alice, &bob}) {
    EXPECT_TRUE(eventually([&] {
      const auto s = p->stats();
      return s.decoderFec && s.lostPackets > 0 && s.receiveLossPercent > 5 &&
             s.expectedLossPercent > 5 && s.encoderLossPercent > 5;
    })) << p->describe();
  }
  for (const Party* p : {&alice, &bob}) {
    EXPECT_TRUE(p->delegate->stayedConnected()) << p->describe();
    EXPECT_LE(p->stats().expectedLossPercent, 20);  // as much as AudioBridge takes
  }
}

// Packets delayed by 40 +- 30 ms each way: the jitter buffer grows past its configured 40 ms, to
// no more than its ceiling.
TEST_F(CallMediaTest, JitterOnTheLinkWidensTheJitterBufferWithinItsBounds) {
  LinkDelay wire(*currentNet(), 40, 30);
  auto& alice = party("alice", kLow);
  auto& bob = party("bob", kHigh);
  joinBoth(alice, bob, "jittery");
  int widest = 0;
  EXPECT_TRUE(eventually([&] {
    const auto s = bob.stats();
    widest = std::max(widest, s.jitterBufferMs);
    return s.jitterBufferMs > 40;
  })) << bob.describe();
  EXPECT_LE(widest, 200) << bob.describe();
  EXPECT_TRUE(bob.delegate->stayedConnected()) << bob.describe();
}

// One CallMedia in a room through the plain Janus API, as the engine drives it: join with the
// offer and trickled candidates, the answer; then an ICE restart on the same peer connection
// (AudioBridge "configure" with the new offer). New credentials, our candidates again, the ICE
// checks pass anew, and both ways the audio goes on.
TEST_F(CallMediaTest, AnIceRestartKeepsThePeerConnectionAndItsAudio) {
  auto& bob = party("bob", kHigh);
  ASSERT_EQ(bob.engine->joinChannelByToken("tok", "restart", bob.user, {}), 0);
  ASSERT_TRUE(eventually([&] { return bob.joined(); })) << bob.describe();

  struct Seen {
    std::mutex mutex;
    std::vector<std::string> offers;
    std::vector<std::string> candidates;
    int gathered = 0;
    std::vector<int> ice;
  } seen;
  const auto locked = [&](auto read) {
    std::lock_guard lock(seen.mutex);
    return read();
  };
  engine::CallMedia::Events events;
  events.offer = [&](std::string sdp) {
    locked([&] {
      seen.offers.push_back(sdp);
      return 0;
    });
  };
  events.candidate = [&](unsigned, std::string c) {
    locked([&] {
      seen.candidates.push_back(c);
      return 0;
    });
  };
  events.gatheringDone = [&] { locked([&] { return ++seen.gathered; }); };
  events.ice = [&](int state) {
    locked([&] {
      seen.ice.push_back(state);
      return 0;
    });
  };
  HeardAudio heard;
  engine::EngineSettings settings;
  settings.jitterMs = 40;
  settings.sourceDescription = "audiotestsrc is-live=true wave=sine freq=440 volume=0.3";
  settings.sinkDescription = heard.sinkDescription();
  std::string why;
  auto media = engine::CallMedia::prepare(settings, sound_.get(), std::move(events), {}, why);
  ASSERT_TRUE(media) << why;
  media->setMicrophoneAllowed(true);
  media->start();

  JanusApi api(janus_->url());
  const auto h = api.attachAudioBridge();
  const std::string path = "/" + std::to_string(h.session) + "/" + std::to_string(h.handle);
  // Candidates from `from` on, then the end of them, once gathering (or a restart) reported it.
  const auto trickle = [&](std::size_t from, int gatheredAtLeast) {
    EXPECT_TRUE(
        eventually([&] { return locked([&] { return seen.gathered >= gatheredAtLeast; }); }));
    const auto all = locked([&] { return seen.candidates; });
    for (std::size_t i = from; i < all.size(); ++i) {
      api.post(path, {{"janus", "trickle"},
                      {"candidate", {{"sdpMLineIndex", 0}, {"candidate", all[i]}}}});
    }
    api.post(path, {{"janus", "trickle"}, {"candidate", {{"completed", true}}}});
    return all.size();
  };
  const auto answered = [&] {
    const auto end = std::chrono::steady_clock::now() + kJanusDeadline;
    while (std::chrono::steady_clock::now() < end) {
      auto got = api.get("/" + std::to_string(h.session) + "?maxev=5", std::chrono::seconds(10));
      if (!got) continue;
      for (const auto& event : got->is_array() ? *got : JanusApi::Json::array({*got})) {
        if (event.contains("jsep")) {
          media->answer(event["jsep"].value("sdp", ""));
          return true;
        }
      }
    }
    return false;
  };
  const auto ufrag = [](const std::string& sdp) {
    const auto at = sdp.find("a=ice-ufrag:");
    return at == std::string::npos ? std::string()
                                   : sdp.substr(at + 12, sdp.find('\r', at) - at - 12);
  };

  ASSERT_TRUE(eventually([&] { return locked([&] { return !seen.offers.empty(); }); }));
  // In-band FEC asked for: without it the server's encoder sends none to us.
  EXPECT_NE(seen.offers[0].find("a=fmtp:111 useinbandfec=1"), std::string::npos) << seen.offers[0];
  api.post(path, {{"janus", "message"},
                  {"body",
                   {{"request", "join"},
                    {"room", engine::roomFor(kAppId, "restart")},
                    {"display", "media"},
                    {"token", "tok"},  // as bob, whose engine made the room
                    {"muted", false}}},
                  {"jsep", {{"type", "offer"}, {"sdp", seen.offers[0]}, {"trickle", true}}}});
  const auto first = trickle(0, 1);
  ASSERT_TRUE(answered());
  ASSERT_TRUE(eventually([&] { return heard.level(kHigh) > kHeard; }))
      << "level " << heard.level(kHigh);
  ASSERT_TRUE(eventually([&] { return bob.heard.level(kLow) > kHeard; })) << bob.describe();
  const auto iceBefore = locked([&] { return seen.ice.size(); });

  ASSERT_TRUE(media->restartIce());
  ASSERT_TRUE(eventually([&] { return locked([&] { return seen.offers.size() == 2; }); }));
  const auto offers = locked([&] { return seen.offers; });
  EXPECT_FALSE(ufrag(offers[1]).empty());
  EXPECT_NE(ufrag(offers[1]), ufrag(offers[0]));
  api.post(path, {{"janus", "message"},
                  {"body", {{"request", "configure"}}},
                  {"jsep",
                   {{"type", "offer"}, {"sdp", offers[1]}, {"trickle", true}, {"restart", true}}}});
  const auto again = trickle(first, 2);
  EXPECT_GT(again, first);  // our candidates, sent again
  ASSERT_TRUE(answered());
  // The agent checked anew with the new credentials, and is connected again.
  EXPECT_TRUE(eventually([&] {
    return locked([&] {
      const auto& s = seen.ice;
      return std::any_of(s.begin() + static_cast<std::ptrdiff_t>(iceBefore), s.end(),
                         [](int state) { return state == 2 || state == 3; });
    });
  })) << "ICE states "
      << locked([&] {
           std::string out;
           for (int state : seen.ice) out += std::to_string(state) + " ";
           return out;
         });
  const auto heardBefore = heard.samples();
  const auto bobBefore = bob.heard.samples();
  EXPECT_TRUE(eventually([&] {
    return heard.samples() > heardBefore + HeardAudio::kWindow && heard.level(kHigh) > kHeard &&
           bob.heard.samples() > bobBefore + HeardAudio::kWindow && bob.heard.level(kLow) > kHeard;
  })) << "levels "
      << heard.level(kHigh) << " " << bob.heard.level(kLow);
  media.reset();
  api.destroy(h);
}

}  // namespace
}  // namespace brevora::test
