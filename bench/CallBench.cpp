// The voice engine against a real Janus in a private network of two namespaces (the Janus tests'
// harness), each figure beside its limit or anchor taken in the same run:
// - join: a prepared engine from joinChannelByToken to didJoinChannel, against 200 ms;
// - mouth-to-ear between two engines at 40 and 20 ms jitter buffers, against the path's lower
//   bound: 20 ms frame + the room's prebuffering x 20 ms + the jitter buffer the engine chose (+
//   one frame while its decoder waits for FEC, which it does only while packets are lost);
// - CPU per call: two engines in a call against two bare webrtcbin clients doing the same media
//   processing (the engine's own send and receive chains) in a room of the same server, in turns;
// - audio present (the share of 5 ms blocks with sound at the ear) with 0, 10, 20 and 30 % of the
//   packets to the client host lost, beside a bare Opus pipeline with FEC and concealment (opusenc
//   inband-fec packet-loss-percentage=10 voice, rtpjitterbuffer 40 ms do-lost, opusdec plc
//   use-inband-fec) sent over the same link, from the server host to the client host.
// Targets: join under 200 ms, mouth-to-ear at most 1.2x the bound, CPU at most 1.15x the bare
// client, audio present >= 99 / 97 / 95 % at 10 / 20 / 30 % loss.
// The sources stand in for a microphone with the sound server's usual 10 ms period.
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <unistd.h>

#include <gst/gst.h>
#define GST_USE_UNSTABLE_API  // webrtcbin's library warns that its API may still change
#include <gst/sdp/sdp.h>
#include <gst/webrtc/webrtc.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "engine/CallMedia.h"
#include "engine/JanusEngine.h"
#include "engine/Rooms.h"
#include "platform/VoiceEngine.h"
#include "platform/linux/SoundServer.h"
#include "tests/support/janus/BadLink.h"
#include "tests/support/janus/JanusNet.h"

#include "bench/BenchSupport.h"

namespace {

using brevora::bench::median;
using brevora::bench::MedianReporter;

using brevora::test::JanusServer;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr const char* kAppId = "brevora-bench-app";
constexpr double kRate = 48000;
constexpr double kFrameMs = 20;
constexpr double kPrebufferMs = engine::kRoomPrebuffering * 20.0;  // as the engine makes rooms
constexpr const char* kSilence = "audiotestsrc is-live=true wave=silence samplesperbuffer=480";
constexpr const char* kTone =
    "audiotestsrc is-live=true wave=sine freq=440 volume=0.3 samplesperbuffer=480";
constexpr std::int16_t kOnset = 3277;  // an impulse: above -20 dBFS ...
constexpr std::int16_t kQuiet = 328;   // ... after 200 ms below -40 dBFS
constexpr std::size_t kQuietSamples = 9600;
constexpr std::size_t kRiseSamples = 240;  // 5 ms
constexpr std::int64_t kNsPerSample = 1000000000 / 48000;

// Impulses put into a microphone's audio as it enters the engine: a 10 ms 440 Hz burst every
// half second, each with the capture time of its first sample.
class ImpulseInjector {
 public:
  void feed(std::int16_t* samples, std::size_t count, std::int64_t capturedNs) {
    std::lock_guard lock(mutex_);
    for (std::size_t i = 0; i < count; ++i, ++position_) {
      const std::uint64_t phase = position_ % kPeriod;
      if (phase == 0) sent_.push_back(capturedNs + static_cast<std::int64_t>(i) * kNsPerSample);
      if (phase < kBurst) {
        samples[i] = static_cast<std::int16_t>(
            26000 * std::sin(2 * 3.14159265358979 * 440 * static_cast<double>(phase) / kRate));
      }
    }
  }
  std::vector<std::int64_t> sent() const {
    std::lock_guard lock(mutex_);
    return sent_;
  }

 private:
  static constexpr std::uint64_t kPeriod = 24000;  // 500 ms
  static constexpr std::uint64_t kBurst = 480;     // 10 ms
  mutable std::mutex mutex_;
  std::uint64_t position_ = 0;
  std::vector<std::int64_t> sent_;
};

// Onsets of impulses in rendered audio, each at the time its first sample was rendered.
class OnsetFinder {
 public:
  void feed(const std::int16_t* samples, std::size_t count, std::int64_t renderedNs) {
    std::lock_guard lock(mutex_);
    for (std::size_t i = 0; i < count; ++i) {
      const int level = std::abs(static_cast<int>(samples[i]));
      // An impulse rises through the quiet threshold before it is loud: its onset is where it
      // left the quiet, provided it is loud within a few milliseconds.
      if (level >= kQuiet) {
        if (quiet_ >= kQuietSamples) {
          candidate_ = renderedNs + static_cast<std::int64_t>(i) * kNsPerSample;
          candidateLeft_ = kRiseSamples;
        }
        quiet_ = 0;
      } else {
        ++quiet_;
      }
      if (candidateLeft_ > 0) {
        if (level >= kOnset) {
          onsets_.push_back(candidate_);
          candidateLeft_ = 0;
          changed_.notify_all();
        } else {
          --candidateLeft_;
        }
      }
    }
  }

  std::vector<std::int64_t> onsets() const {
    std::lock_guard lock(mutex_);
    return onsets_;
  }
  // Waits until more than `seen` onsets are known (or `deadline` passes).
  void waitBeyond(std::size_t seen, Clock::duration deadline) {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, deadline, [&] { return onsets_.size() > seen; });
  }

 private:
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::int64_t> onsets_;
  std::int64_t candidate_ = 0;
  std::size_t candidateLeft_ = 0;
  std::size_t quiet_ = 0;
};

// The callbacks of one engine with the time each arrived.
class TimedDelegate final : public platform::VoiceEngineDelegate {
 public:
  void didJoinChannel(platform::VoiceEngine&, const std::string&, std::uint32_t, int) override {
    std::lock_guard lock(mutex_);
    joinedAt_ = Clock::now();
    changed_.notify_all();
  }
  void didOccurError(platform::VoiceEngine&, int code) override {
    std::lock_guard lock(mutex_);
    error_ = code;
    changed_.notify_all();
  }
  void connectionChangedToState(platform::VoiceEngine&, platform::ConnectionState state,
                                platform::ConnectionChangedReason) override {
    std::lock_guard lock(mutex_);
    state_ = state;
    changed_.notify_all();
  }

  void reset() {
    std::lock_guard lock(mutex_);
    joinedAt_.reset();
    error_.reset();
  }
  // When didJoinChannel arrived; none on an error or after a minute.
  std::optional<Clock::time_point> waitJoined() {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, 60s, [&] { return joinedAt_ || error_; });
    return joinedAt_;
  }
  std::string describe() {
    std::lock_guard lock(mutex_);
    return "state " + std::to_string(static_cast<int>(state_)) + ", error " +
           (error_ ? std::to_string(*error_) : "none");
  }
  bool waitState(platform::ConnectionState state) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, 60s, [&] { return state_ == state; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::optional<Clock::time_point> joinedAt_;
  std::optional<int> error_;
  platform::ConnectionState state_ = platform::ConnectionState::Disconnected;
};

// One prepared engine: its own kit, source and sink.
struct Party {
  std::shared_ptr<TimedDelegate> delegate = std::make_shared<TimedDelegate>();
  std::unique_ptr<engine::JanusEngineFactory> kit;
  std::shared_ptr<platform::VoiceEngine> engine;
  std::string user;

  ~Party() {
    if (kit) kit->destroy();
  }
  bool join(const std::string& channel) {
    delegate->reset();
    return engine->joinChannelByToken("tok-bench", channel, user, {}) == 0;
  }
};

// The server, and how each party of the benchmarks is made.
struct Rig {
  JanusServer janus{*brevora::test::currentNet()};
  std::shared_ptr<platform::linux_audio::SoundServer> sound =
      std::make_shared<platform::linux_audio::SoundServer>("unix:/nonexistent/brevora-bench-sound");

  std::unique_ptr<Party> party(const std::string& user, const std::string& source,
                               const std::string& sink, int jitterMs, engine::SentAudio sent = {},
                               engine::ReceivedAudio received = {}) {
    engine::EngineSettings settings;
    settings.janusUrls = {janus.url()};
    settings.roomKey = janus.adminKey();
    settings.allowInsecure = true;  // plain HTTP inside the test network
    settings.jitterMs = jitterMs;
    settings.sourceDescription = source;
    settings.sinkDescription = sink;
    auto p = std::make_unique<Party>();
    p->user = user;
    p->kit = std::make_unique<engine::JanusEngineFactory>(std::move(settings), sound);
    if (sent) p->kit->setSentAudio(std::move(sent));
    if (received) p->kit->setReceivedAudio(std::move(received));
    platform::RtcEngineConfig config;
    config.setAppId(kAppId);
    p->engine = p->kit->sharedEngineWithConfig(config, p->delegate);
    p->engine->enableLocalAudio(true);  // the person allowed the microphone
    return p;
  }
};

Rig* rig = nullptr;

// Preparation (pipeline, certificate, offer) is done well within this.
constexpr auto kPrepared = 1s;

// From joinChannelByToken to didJoinChannel, with the engine prepared; a fresh room each time.
std::unique_ptr<Party> alone;

void BM_Join(benchmark::State& state) {
  static int round = 0;
  if (!alone) {
    alone = rig->party("joiner", kTone, "fakesink sync=true", 40);
  }
  std::this_thread::sleep_for(kPrepared);
  for (auto _ : state) {
    const auto t0 = Clock::now();
    if (!alone->join("join-" + std::to_string(++round))) {
      state.SkipWithError("the join was refused");
      return;
    }
    const auto joined = alone->delegate->waitJoined();
    if (!joined) {
      state.SkipWithError(("the engine never joined: " + alone->delegate->describe()).c_str());
      alone->engine->leaveChannel();
      alone->delegate->waitState(platform::ConnectionState::Disconnected);
      return;
    }
    state.SetIterationTime(std::chrono::duration<double>(*joined - t0).count());
    alone->engine->leaveChannel();
    alone->delegate->waitState(platform::ConnectionState::Disconnected);
  }
}
BENCHMARK(BM_Join)->UseManualTime()->Iterations(1)->Repetitions(9)->Unit(benchmark::kMillisecond);

// A two-party call at one jitter buffer: A's microphone (silence) gets impulses, B's output is
// watched. Both times are on the clock both pipelines run on.
struct ImpulseCall {
  ImpulseInjector mouth;
  OnsetFinder ear;
  std::unique_ptr<Party> a;
  std::unique_ptr<Party> b;
  std::size_t matched = 0;  // received onsets already used
  int jitterMs = 0;
  int measured = 0;
  bool up = false;

  explicit ImpulseCall(int jitter) : jitterMs(jitter) {
    static int round = 0;
    a = rig->party("mouth", kSilence, "fakesink sync=true", jitter,
                   [this](std::int16_t* s, std::size_t n, std::int64_t t) { mouth.feed(s, n, t); });
    b = rig->party(
        "ear", kSilence, "appsink name=out sync=true", jitter, {},
        [this](const std::int16_t* s, std::size_t n, std::int64_t t) { ear.feed(s, n, t); });
    std::this_thread::sleep_for(kPrepared);
    const std::string channel = "ear-" + std::to_string(jitter) + "-" + std::to_string(++round);
    if (!a->join(channel) || !b->join(channel)) return;
    if (!a->delegate->waitJoined() || !b->delegate->waitJoined()) return;
    // Past the first impulses, which meet the echo canceller and the mixer settling.
    std::this_thread::sleep_for(2s);
    matched = ear.onsets().size();
    up = true;
  }

  // The next impulse's mouth-to-ear in seconds: a rendered onset against the last impulse put in
  // before it; none when no impulse arrives.
  std::optional<double> next() {
    for (int tries = 0; tries < 4; ++tries) {
      ear.waitBeyond(matched, 3s);
      const auto arrivals = ear.onsets();
      if (arrivals.size() <= matched) return std::nullopt;
      const auto arrival = arrivals[matched++];
      const auto departures = mouth.sent();
      auto before = std::upper_bound(departures.begin(), departures.end(), arrival);
      if (before == departures.begin()) continue;
      const double latency = static_cast<double>(arrival - *std::prev(before)) / 1e9;
      if (latency < 0.4) return latency;  // within one impulse period: that impulse's arrival
    }
    return std::nullopt;
  }
};

std::unique_ptr<ImpulseCall> impulses;
constexpr int kImpulsesPerCall = 6;
std::map<int, std::vector<double>> bounds;  // by configured jitter buffer

void BM_MouthToEar(benchmark::State& state) {
  const int jitter = static_cast<int>(state.range(0));
  alone.reset();
  // A fresh call now and then: where the room's 20 ms mixing tick falls against our packets is
  // set when a call starts and holds for the call, so one call alone is one draw of it.
  if (!impulses || impulses->jitterMs != jitter || impulses->measured >= kImpulsesPerCall) {
    impulses.reset();
    impulses = std::make_unique<ImpulseCall>(jitter);
  }
  for (auto _ : state) {
    if (!impulses->up) {
      state.SkipWithError("the call did not come up");
      return;
    }
    const auto latency = impulses->next();
    if (!latency) {
      state.SkipWithError("no impulse arrived");
      return;
    }
    ++impulses->measured;
    state.SetIterationTime(*latency);
    // The bound of this path: the buffers the ear's engine chose when the impulse arrived.
    const auto chosen = impulses->b->kit->mediaStats().value_or(engine::MediaStats{});
    const double bound =
        kFrameMs + kPrebufferMs + chosen.jitterBufferMs + (chosen.decoderFec ? kFrameMs : 0);
    bounds[jitter].push_back(bound);
  }
  state.counters["bound_ms"] = median(bounds[jitter]);
}
BENCHMARK(BM_MouthToEar)
    ->Arg(40)
    ->Arg(20)
    ->UseManualTime()
    ->Iterations(1)
    ->Repetitions(6 * kImpulsesPerCall)
    ->Unit(benchmark::kMillisecond);

// The CPU this process spent over `span`, as a share of one core. The whole process rather than
// the threads born for the call: GStreamer pools its streaming threads, so a call's threads may
// be older than the call. Nothing else of this process works meanwhile (Janus is a child, not
// counted), and the idle main thread costs nothing.
double cpuShare(Clock::duration span) {
  auto cpu = [] {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
  };
  const double from = cpu();
  const auto t0 = Clock::now();
  std::this_thread::sleep_for(span);
  const double spent = cpu() - from;
  return spent / std::chrono::duration<double>(Clock::now() - t0).count();
}

constexpr auto kCpuSpan = 6s;
// BREVORA_CPU_TURNS sets how many turns of each (3 by default; more for a steadier figure).
int cpuTurns() {
  const char* text = std::getenv("BREVORA_CPU_TURNS");
  const int turns = text != nullptr ? std::atoi(text) : 0;
  return turns > 0 ? turns : 3;
}
std::vector<double> callShares;
std::vector<double> bareShares;

// Two engines in a call, each sending a tone: the share of a core per engine.
std::optional<double> callShare() {
  auto a = rig->party("cpu-a", kTone, "fakesink sync=true", 40);
  auto b = rig->party("cpu-b", kTone, "fakesink sync=true", 40);
  std::this_thread::sleep_for(kPrepared);
  if (!a->join("cpu") || !b->join("cpu") || !a->delegate->waitJoined() ||
      !b->delegate->waitJoined()) {
    return std::nullopt;
  }
  std::this_thread::sleep_for(1s);  // past the join's own work
  return cpuShare(kCpuSpan) / 2;
}

// A bare webrtcbin client in an AudioBridge room: the engine's own send and receive chains (echo
// cancellation and noise suppression, Opus with FEC, decoding, playback volume, the echo probe)
// around a plain webrtcbin, joined with one offer carrying all its candidates. Nothing else: no
// silence source, no device watch, no separate speaker pipeline, no statistics. The anchor of
// the engine's CPU per call.
class BareClient {
 public:
  BareClient(const std::string& url, std::uint64_t room, const std::string& name,
             const std::string& source)
      : api_(url) {
    const std::string probe = "bare-echo-" + name;
    GError* error = nullptr;
    GstElement* send = gst_parse_bin_from_description(
        (source + " ! audioconvert ! audioresample ! audio/x-raw,format=S16LE,rate=48000," +
         "channels=1 ! " + engine::CallMedia::sendChainDescription(probe))
            .c_str(),
        TRUE, &error);
    if (error != nullptr) {
      why_ = error->message;
      g_clear_error(&error);
      if (send != nullptr) gst_object_unref(send);
      return;
    }
    // Made now: the echo canceller looks for its probe when it starts.
    receive_ = gst_parse_bin_from_description(
        (engine::CallMedia::receiveChainDescription(probe) + " ! fakesink sync=true async=false")
            .c_str(),
        TRUE, nullptr);
    pipeline_ = gst_pipeline_new(nullptr);
    gst_bin_add(GST_BIN(pipeline_), receive_);
    webrtc_ = gst_element_factory_make("webrtcbin", nullptr);
    g_object_set(webrtc_, "bundle-policy", GST_WEBRTC_BUNDLE_POLICY_MAX_BUNDLE, "latency", 40u,
                 nullptr);
    // As the engine sets its webrtcbin up: no ICE-TCP, live audio sent as it comes.
    g_signal_connect(webrtc_, "deep-element-added",
                     G_CALLBACK(+[](GstBin*, GstBin*, GstElement* element, gpointer) {
                       GstElementFactory* factory = gst_element_get_factory(element);
                       if (factory != nullptr &&
                           g_strcmp0(gst_plugin_feature_get_name(GST_PLUGIN_FEATURE(factory)),
                                     "clocksync") == 0) {
                         g_object_set(element, "sync", FALSE, nullptr);
                       }
                     }),
                     nullptr);
    gst_bin_add_many(GST_BIN(pipeline_), send, webrtc_, nullptr);
    gst_object_ref(webrtc_);
    GObject* ice = nullptr;
    g_object_get(webrtc_, "ice-agent", &ice, nullptr);
    if (ice != nullptr) {
      g_object_set(ice, "ice-tcp", FALSE, nullptr);
      g_object_unref(ice);
    }
    GstPad* out = gst_element_get_static_pad(send, "src");
    GstPad* in = gst_element_request_pad_simple(webrtc_, "sink_%u");
    gst_pad_link(out, in);
    gst_object_unref(out);
    gst_object_unref(in);
    // Nothing is sent before the answer, as the engine sends nothing before it is connected
    // (webrtcbin would hold it).
    send_ = send;
    gst_element_set_locked_state(send_, TRUE);
    g_signal_connect(webrtc_, "pad-added", G_CALLBACK(&BareClient::onPad), this);
    GstCaps* preferences = gst_caps_from_string(engine::CallMedia::rtpCaps().c_str());
    gst_caps_set_simple(preferences, "useinbandfec", G_TYPE_STRING, "1", nullptr);
    GstWebRTCRTPTransceiver* transceiver = nullptr;
    g_signal_emit_by_name(webrtc_, "get-transceiver", 0, &transceiver);
    if (transceiver != nullptr) {
      g_object_set(transceiver, "codec-preferences", preferences, "direction",
                   GST_WEBRTC_RTP_TRANSCEIVER_DIRECTION_SENDRECV, nullptr);
      gst_object_unref(transceiver);
    }
    gst_caps_unref(preferences);
    gst_element_set_state(pipeline_, GST_STATE_PLAYING);
    join(room, name);
  }
  ~BareClient() {
    if (pipeline_ != nullptr) {
      if (send_ != nullptr) gst_element_set_state(send_, GST_STATE_NULL);  // locked: on its own
      gst_element_set_state(pipeline_, GST_STATE_NULL);
      if (webrtc_ != nullptr) gst_object_unref(webrtc_);
      gst_object_unref(pipeline_);
    }
    if (handle_.session != 0) api_.destroy(handle_);
  }
  // Why it is not in the call; empty once it is.
  const std::string& why() const { return why_; }

 private:
  static void onPad(GstElement*, GstPad* pad, gpointer data) {
    auto* self = static_cast<BareClient*>(data);
    if (GST_PAD_DIRECTION(pad) != GST_PAD_SRC) return;
    GstPad* in = gst_element_get_static_pad(self->receive_, "sink");
    if (gst_pad_is_linked(in)) {
      gst_object_unref(in);
      return;
    }
    gst_pad_link(pad, in);
    gst_object_unref(in);
  }

  GstStructure* await(const char* signal, GstWebRTCSessionDescription* description) {
    GstPromise* promise = gst_promise_new();
    if (description != nullptr) {
      g_signal_emit_by_name(webrtc_, signal, description, promise);
    } else {
      g_signal_emit_by_name(webrtc_, signal, nullptr, promise);
    }
    gst_promise_wait(promise);
    const GstStructure* reply = gst_promise_get_reply(promise);
    GstStructure* copy = reply != nullptr ? gst_structure_copy(reply) : nullptr;
    gst_promise_unref(promise);
    return copy;
  }

  void join(std::uint64_t room, const std::string& name) {
    GstStructure* made = await("create-offer", nullptr);
    GstWebRTCSessionDescription* offer = nullptr;
    if (made != nullptr) {
      gst_structure_get(made, "offer", GST_TYPE_WEBRTC_SESSION_DESCRIPTION, &offer, nullptr);
      gst_structure_free(made);
    }
    if (offer == nullptr) {
      why_ = "no offer";
      return;
    }
    if (GstStructure* set = await("set-local-description", offer)) {
      gst_structure_free(set);
    }
    gst_webrtc_session_description_free(offer);
    const auto deadline = Clock::now() + 30s;
    GstWebRTCICEGatheringState gathering = GST_WEBRTC_ICE_GATHERING_STATE_NEW;
    while (gathering != GST_WEBRTC_ICE_GATHERING_STATE_COMPLETE && Clock::now() < deadline) {
      std::this_thread::sleep_for(10ms);
      g_object_get(webrtc_, "ice-gathering-state", &gathering, nullptr);
    }
    GstWebRTCSessionDescription* local = nullptr;
    g_object_get(webrtc_, "local-description", &local, nullptr);
    if (local == nullptr) {
      why_ = "no local description";
      return;
    }
    gchar* text = gst_sdp_message_as_text(local->sdp);
    const std::string sdp = text;
    g_free(text);
    gst_webrtc_session_description_free(local);
    handle_ = api_.attachAudioBridge();
    const std::string path =
        "/" + std::to_string(handle_.session) + "/" + std::to_string(handle_.handle);
    api_.post(path, {{"janus", "message"},
                     {"body",
                      {{"request", "join"},
                       {"room", room},
                       {"display", name},
                       {"codec", "opus"},
                       {"muted", false},
                       {"expected_loss", 5}}},
                     {"jsep", {{"type", "offer"}, {"sdp", sdp}, {"trickle", false}}}});
    while (Clock::now() < deadline) {
      auto events = api_.get("/" + std::to_string(handle_.session) + "?maxev=5", 10s);
      if (!events) continue;
      auto list = events->is_array() ? *events : nlohmann::json::array({*events});
      for (const auto& event : list) {
        if (!event.contains("jsep")) continue;
        const std::string answer = event["jsep"].value("sdp", "");
        GstSDPMessage* message = nullptr;
        gst_sdp_message_new_from_text(answer.c_str(), &message);
        GstWebRTCSessionDescription* description =
            gst_webrtc_session_description_new(GST_WEBRTC_SDP_TYPE_ANSWER, message);
        if (GstStructure* set = await("set-remote-description", description)) {
          gst_structure_free(set);
        }
        gst_webrtc_session_description_free(description);
        gst_element_set_locked_state(send_, FALSE);
        gst_element_sync_state_with_parent(send_);
        GstWebRTCPeerConnectionState state = GST_WEBRTC_PEER_CONNECTION_STATE_NEW;
        while (state != GST_WEBRTC_PEER_CONNECTION_STATE_CONNECTED && Clock::now() < deadline) {
          std::this_thread::sleep_for(10ms);
          g_object_get(webrtc_, "connection-state", &state, nullptr);
        }
        if (state != GST_WEBRTC_PEER_CONNECTION_STATE_CONNECTED) {
          GstWebRTCICEConnectionState ice = GST_WEBRTC_ICE_CONNECTION_STATE_NEW;
          g_object_get(webrtc_, "ice-connection-state", &ice, nullptr);
          why_ = "never connected (state " + std::to_string(static_cast<int>(state)) + ", ICE " +
                 std::to_string(static_cast<int>(ice)) + ")";
        }
        return;
      }
    }
    why_ = "no answer from the room";
  }

  brevora::test::JanusApi api_;
  brevora::test::JanusApi::Handle handle_;
  GstElement* pipeline_ = nullptr;
  GstElement* webrtc_ = nullptr;
  GstElement* send_ = nullptr;     // inside the pipeline
  GstElement* receive_ = nullptr;  // inside the pipeline
  std::string why_;
};

// Two bare clients in a room of their own, each sending a tone: the share of a core per client.
std::optional<double> bareShare(std::string& why) {
  static int round = 0;
  const std::uint64_t room = 7000 + static_cast<std::uint64_t>(++round);
  {
    brevora::test::JanusApi api(rig->janus.url());
    const auto h = api.attachAudioBridge();
    api.audioBridge(h, {{"request", "create"},
                        {"room", room},
                        {"admin_key", rig->janus.adminKey()},
                        {"sampling_rate", 48000},
                        {"default_prebuffering", engine::kRoomPrebuffering}});
    api.destroy(h);
  }
  BareClient a(rig->janus.url(), room, "bare-a", kTone);
  BareClient b(rig->janus.url(), room, "bare-b", kTone);
  for (const BareClient* c : {&a, &b}) {
    if (!c->why().empty()) {
      why = "the bare client: " + c->why();
      return std::nullopt;
    }
  }
  std::this_thread::sleep_for(1s);  // as the call: past the join's own work
  return cpuShare(kCpuSpan) / 2;
}

// Call and bare pipeline in turns, so that the machine's load weighs on both alike.
void BM_CpuPerCall(benchmark::State& state) {
  impulses.reset();
  for (auto _ : state) {
    for (int turn = 0, turns = cpuTurns(); turn < turns; ++turn) {
      const auto call = callShare();
      if (!call) {
        state.SkipWithError("the call did not come up");
        return;
      }
      std::string why;
      const auto bare = bareShare(why);
      if (!bare) {
        state.SkipWithError(why.c_str());
        return;
      }
      callShares.push_back(*call);
      bareShares.push_back(*bare);
    }
  }
  state.counters["call_core%"] = median(callShares) * 100;
  state.counters["bare_core%"] = median(bareShares) * 100;
}
BENCHMARK(BM_CpuPerCall)->Iterations(1)->Repetitions(1)->Unit(benchmark::kMillisecond);

// ---- Audio present under loss ----

// The share of 5 ms blocks with sound in 48 kHz mono audio, counted while on: a block has sound
// when its level is within kPresent dB of the run's median block level (further down is heard as
// the line dropping out; concealment that has faded that far counts as a gap). Also within
// kStrict dB, a stricter reading of the same blocks.
class Presence {
 public:
  static constexpr double kPresent = 27;
  static constexpr double kStrict = 20;
  struct Shares {
    double present = -1;  // percent; -1 when no block arrived
    double strict = -1;
  };

  void feed(const std::int16_t* samples, std::size_t count) {
    if (!on_) return;
    std::lock_guard lock(mutex_);
    for (std::size_t i = 0; i < count; ++i) {
      power_ += static_cast<double>(samples[i]) * samples[i];
      if (++inBlock_ < kBlock) continue;
      levels_.push_back(std::sqrt(power_ / kBlock));
      power_ = 0;
      inBlock_ = 0;
    }
  }
  void start() {
    std::lock_guard lock(mutex_);
    levels_.clear();
    power_ = 0;
    inBlock_ = 0;
    on_ = true;
  }
  Shares stop() {
    on_ = false;
    std::lock_guard lock(mutex_);
    if (levels_.empty()) return {};
    auto sorted = levels_;
    std::sort(sorted.begin(), sorted.end());
    const double typical = sorted[sorted.size() / 2];
    const auto within = [&](double db) {
      const double floor = typical * std::pow(10, -db / 20);
      const auto n = std::count_if(levels_.begin(), levels_.end(),
                                   [&](double level) { return level > 0 && level >= floor; });
      return 100.0 * static_cast<double>(n) / static_cast<double>(levels_.size());
    };
    return {within(kPresent), within(kStrict)};
  }

 private:
  static constexpr std::size_t kBlock = 240;
  std::atomic<bool> on_{false};
  std::mutex mutex_;
  std::vector<double> levels_;
  std::size_t inBlock_ = 0;
  double power_ = 0;
};

constexpr auto kLossSettle = 4s;   // the loss is measured and the encoders told
constexpr auto kLossWindow = 20s;  // 4000 blocks
constexpr int kBareRtpPort = 5004;
std::map<int, Presence::Shares> enginePresent;
std::map<int, Presence::Shares> barePresent;
std::map<int, engine::MediaStats> earStats;

// Two engines: a tone from one, what the other plays, with `loss` % of the packets to the client
// host dropped.
std::optional<Presence::Shares> enginePresence(int loss, std::string& why) {
  static int round = 0;
  Presence ear;
  auto a = rig->party("voice", kTone, "fakesink sync=true", 40);
  auto b =
      rig->party("ear", kSilence, "appsink name=out sync=true", 40, {},
                 [&ear](const std::int16_t* s, std::size_t n, std::int64_t) { ear.feed(s, n); });
  std::this_thread::sleep_for(kPrepared);
  const std::string channel = "loss-" + std::to_string(loss) + "-" + std::to_string(++round);
  if (!a->join(channel) || !b->join(channel) || !a->delegate->waitJoined() ||
      !b->delegate->waitJoined()) {
    why = "the call did not come up";
    return std::nullopt;
  }
  std::this_thread::sleep_for(2s);  // past the echo canceller and the mixer settling
  brevora::test::LinkLoss lossy(*brevora::test::currentNet(), loss, 0);
  std::this_thread::sleep_for(kLossSettle);
  ear.start();
  std::this_thread::sleep_for(kLossWindow);
  const auto share = ear.stop();
  earStats[loss] = b->kit->mediaStats().value_or(engine::MediaStats{});
  if (share.present < 0) why = "nothing was heard";
  return share.present < 0 ? std::nullopt : std::optional(share);
}

// The bare anchor: Opus with FEC and concealment over plain RTP, sent from the server host to
// the client host over the same link and the same loss.
std::optional<Presence::Shares> barePresence(int loss, std::string& why) {
  const auto* net = brevora::test::currentNet();
  Presence ear;
  GError* error = nullptr;
  GstElement* receiver = gst_parse_launch(
      ("udpsrc port=" + std::to_string(kBareRtpPort) +
       " caps=\"application/x-rtp,media=audio,encoding-name=OPUS,payload=111,clock-rate=48000\" ! "
       "rtpjitterbuffer latency=40 do-lost=true ! rtpopusdepay ! opusdec plc=true "
       "use-inband-fec=true ! audioconvert ! audioresample ! "
       "audio/x-raw,format=S16LE,rate=48000,channels=1 ! appsink name=out sync=true")
          .c_str(),
      &error);
  if (error != nullptr) {
    why = error->message;
    g_clear_error(&error);
    if (receiver != nullptr) gst_object_unref(receiver);
    return std::nullopt;
  }
  GstElement* out = gst_bin_get_by_name(GST_BIN(receiver), "out");
  g_object_set(out, "emit-signals", TRUE, nullptr);
  g_signal_connect(out, "new-sample",
                   G_CALLBACK(+[](GstElement* sink, gpointer data) -> GstFlowReturn {
                     GstSample* sample = nullptr;
                     g_signal_emit_by_name(sink, "pull-sample", &sample);
                     if (sample == nullptr) return GST_FLOW_OK;
                     GstMapInfo map;
                     GstBuffer* buffer = gst_sample_get_buffer(sample);
                     if (buffer != nullptr && gst_buffer_map(buffer, &map, GST_MAP_READ)) {
                       static_cast<Presence*>(data)->feed(
                           reinterpret_cast<const std::int16_t*>(map.data), map.size / 2);
                       gst_buffer_unmap(buffer, &map);
                     }
                     gst_sample_unref(sample);
                     return GST_FLOW_OK;
                   }),
                   &ear);
  gst_object_unref(out);
  gst_element_set_state(receiver, GST_STATE_PLAYING);

  // The sender's socket is made in the server host: its thread enters it first.
  std::mutex mutex;
  std::condition_variable changed;
  bool done = false;
  std::string sendWhy;
  std::thread sender([&] {
    try {
      brevora::test::enterNamespace(net->server);
    } catch (const std::exception& e) {
      std::lock_guard lock(mutex);
      sendWhy = e.what();
      return;
    }
    GError* sendError = nullptr;
    GstElement* pipeline = gst_parse_launch(
        (std::string(kTone) +
         " ! audioconvert ! audioresample ! audio/x-raw,rate=48000,channels=1 ! opusenc "
         "frame-size=20 inband-fec=true packet-loss-percentage=10 audio-type=voice ! "
         "rtpopuspay pt=111 ! udpsink host=" +
         net->clientAddress + " port=" + std::to_string(kBareRtpPort))
            .c_str(),
        &sendError);
    if (sendError != nullptr) {
      std::lock_guard lock(mutex);
      sendWhy = sendError->message;
      g_clear_error(&sendError);
      if (pipeline != nullptr) gst_object_unref(pipeline);
      return;
    }
    gst_element_set_state(pipeline, GST_STATE_PLAYING);
    std::unique_lock lock(mutex);
    changed.wait(lock, [&] { return done; });
    gst_element_set_state(pipeline, GST_STATE_NULL);
    gst_object_unref(pipeline);
  });
  std::this_thread::sleep_for(2s);
  Presence::Shares share;
  {
    brevora::test::LinkLoss lossy(*net, loss, 0);
    std::this_thread::sleep_for(kLossSettle);
    ear.start();
    std::this_thread::sleep_for(kLossWindow);
    share = ear.stop();
  }
  {
    std::lock_guard lock(mutex);
    done = true;
  }
  changed.notify_all();
  sender.join();
  gst_element_set_state(receiver, GST_STATE_NULL);
  gst_object_unref(receiver);
  if (!sendWhy.empty()) why = "the bare sender: " + sendWhy;
  if (share.present < 0 && why.empty()) why = "the bare pipeline heard nothing";
  return share.present < 0 ? std::nullopt : std::optional(share);
}

void BM_AudioPresent(benchmark::State& state) {
  const int loss = static_cast<int>(state.range(0));
  impulses.reset();
  for (auto _ : state) {
    std::string why;
    const auto call = enginePresence(loss, why);
    if (!call) {
      state.SkipWithError(why.c_str());
      return;
    }
    const auto bare = barePresence(loss, why);
    if (!bare) {
      state.SkipWithError(why.c_str());
      return;
    }
    enginePresent[loss] = *call;
    barePresent[loss] = *bare;
    state.counters["engine_%"] = call->present;
    state.counters["bare_%"] = bare->present;
  }
}
BENCHMARK(BM_AudioPresent)
    ->Arg(0)
    ->Arg(10)
    ->Arg(20)
    ->Arg(30)
    ->Iterations(1)
    ->Repetitions(1)
    ->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  // The private network comes before any thread.
  if (auto why = brevora::test::janusNetUnavailable()) {
    std::printf("call_bench: no Janus in a private network can be run here (%s)\n", why->c_str());
    return 0;
  }
  return brevora::test::runInClientNamespace([&] {
    if (auto missing = engine::JanusEngineFactory::missingElements()) {
      std::printf("call_bench: the engine cannot run here (%s)\n", missing->c_str());
      return 0;
    }
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    MedianReporter reporter;
    {
      Rig theRig;
      rig = &theRig;
      benchmark::RunSpecifiedBenchmarks(&reporter);
      impulses.reset();
      rig = nullptr;
    }
    benchmark::Shutdown();

    auto& m = reporter.medians;
    auto ratio = [](double a, double b) { return b > 0 ? a / b : 0.0; };
    // A figure of 0 was never measured: its benchmark reported why above.
    auto verdict = [](double value, bool met) {
      return value <= 0 ? "NOT MEASURED" : met ? "met" : "MISSED";
    };
    const double join = m["BM_Join"];
    std::printf("median join: %.1f ms, %.2fx the 200 ms limit (%s)\n", join, ratio(join, 200),
                verdict(join, join < 200));
    for (int jitter : {40, 20}) {
      const double ear = m["BM_MouthToEar/" + std::to_string(jitter)];
      const double fixed = kFrameMs + kPrebufferMs + jitter;
      const double bound = bounds[jitter].empty() ? fixed : median(bounds[jitter]);
      std::printf(
          "median mouth-to-ear, jitter buffer %d ms: %.1f ms, lower bound %.0f ms (frame %.0f + "
          "room prebuffering %d x 20 + the buffers chosen, %.0f ms): %.2fx the bound (target "
          "1.2x: %s); %.2fx the configured %d ms path's %.0f ms\n",
          jitter, ear, bound, kFrameMs, engine::kRoomPrebuffering, bound - kFrameMs - kPrebufferMs,
          ratio(ear, bound), verdict(ear, ear <= 1.2 * bound), ratio(ear, fixed), jitter, fixed);
    }
    const double call = median(callShares) * 100;
    const double bare = median(bareShares) * 100;
    // Each turn's call against the bare client next to it, so that a change of the machine's
    // load between turns weighs on both sides of a ratio alike.
    std::vector<double> turnRatios;
    for (std::size_t i = 0; i < callShares.size() && i < bareShares.size(); ++i) {
      turnRatios.push_back(ratio(callShares[i], bareShares[i]));
      std::printf("CPU turn %zu: engine %.2f %%, bare webrtcbin client %.2f %%: %.2fx\n", i + 1,
                  callShares[i] * 100, bareShares[i] * 100, turnRatios.back());
    }
    const double turnRatio = median(turnRatios);
    std::printf(
        "median CPU per call over %zu turns: engine %.2f %% of a core, bare webrtcbin client "
        "%.2f %%; median of the turns' ratios %.2fx the bare client (target 1.15x: %s)\n",
        callShares.size(), call, bare, turnRatio, verdict(turnRatio, turnRatio <= 1.15));
    const std::map<int, double> goals = {{0, 99}, {10, 99}, {20, 97}, {30, 95}};
    for (const auto& [loss, goal] : goals) {
      const bool measured = enginePresent.count(loss) != 0 && barePresent.count(loss) != 0;
      const auto e = measured ? enginePresent[loss] : Presence::Shares{0, 0};
      const auto b = measured ? barePresent[loss] : Presence::Shares{0, 0};
      const auto& s = earStats[loss];
      std::printf(
          "audio present at %d %% loss (5 ms blocks within %.0f dB of the median level; within "
          "%.0f dB): engine %.1f %% (%.1f %%), bare Opus FEC + PLC pipeline %.1f %% (%.1f %%) on "
          "the same link (goal >= %.0f %%: %s); the ear measured %.1f %% loss, asked the server "
          "for %d %%, decoder FEC %s, jitter buffer %d ms\n",
          loss, Presence::kPresent, Presence::kStrict, e.present, e.strict, b.present, b.strict,
          goal, measured ? (e.present >= goal ? "met" : "MISSED") : "NOT MEASURED",
          s.receiveLossPercent, s.expectedLossPercent, s.decoderFec ? "on" : "off",
          s.jitterBufferMs);
    }
    return 0;
  });
}
