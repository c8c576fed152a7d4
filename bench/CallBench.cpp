// The voice engine against a real Janus in a private network of two namespaces (the Janus tests'
// harness): how long a prepared engine takes from join to didJoinChannel, mouth-to-ear between two
// engines, and the CPU an engine spends on a call. Each figure is shown against the path's limit
// taken in the same run: the join against 200 ms; mouth-to-ear against the path's lower bound
// (20 ms frame + the room's prebuffering x 20 ms + the jitter buffer); the CPU against a bare
// GStreamer pipeline doing the call's own media processing (the engine's send and receive chains)
// with a jitter buffer in place of the network, measured in turns with the call.
// Targets: join under 200 ms, mouth-to-ear at most 1.2x the bound, CPU at most 1.25x the bare one.
// The sources stand in for a microphone with the sound server's usual 10 ms period.
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <unistd.h>

#include <gst/gst.h>

#include <algorithm>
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
constexpr int kImpulsesPerCall = 8;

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
  }
  state.counters["bound_ms"] = kFrameMs + kPrebufferMs + jitter;
}
BENCHMARK(BM_MouthToEar)
    ->Arg(40)
    ->Arg(20)
    ->UseManualTime()
    ->Iterations(1)
    ->Repetitions(4 * kImpulsesPerCall)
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

// The call's media processing with no network, as the engine builds it: the same tone through
// the engine's send chain (echo cancellation and noise suppression, recording volume, Opus at
// 20 ms frames, RTP), a 40 ms jitter buffer, the engine's receive chain (Opus, playback volume,
// the echo probe) and the same sink.
std::optional<double> bareShare(std::string& why) {
  GError* error = nullptr;
  GstElement* pipeline = gst_parse_launch(
      (std::string(kTone) + " ! audioconvert ! audioresample ! " +
       "audio/x-raw,format=S16LE,rate=48000,channels=1 ! " +
       engine::CallMedia::sendChainDescription("bench-echo") + " ! rtpjitterbuffer latency=40 ! " +
       engine::CallMedia::receiveChainDescription("bench-echo") + " ! fakesink sync=true")
          .c_str(),
      &error);
  if (error != nullptr) {
    why = error->message;
    g_clear_error(&error);
    if (pipeline != nullptr) gst_object_unref(pipeline);
    return std::nullopt;
  }
  gst_element_set_state(pipeline, GST_STATE_PLAYING);
  std::this_thread::sleep_for(1s);  // as the call: past the start's own work
  const double share = cpuShare(kCpuSpan);
  gst_element_set_state(pipeline, GST_STATE_NULL);
  gst_object_unref(pipeline);
  return share;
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
      const double bound = kFrameMs + kPrebufferMs + jitter;
      std::printf(
          "median mouth-to-ear, jitter buffer %d ms: %.1f ms, lower bound %.0f ms (frame %.0f + "
          "room prebuffering %d x 20 + jitter buffer %d): %.2fx the bound (target 1.2x: %s)\n",
          jitter, ear, bound, kFrameMs, engine::kRoomPrebuffering, jitter, ratio(ear, bound),
          verdict(ear, ear <= 1.2 * bound));
    }
    const double call = median(callShares) * 100;
    const double bare = median(bareShares) * 100;
    // Each turn's call against the bare pipeline next to it, so that a change of the machine's
    // load between turns weighs on both sides of a ratio alike.
    std::vector<double> turnRatios;
    for (std::size_t i = 0; i < callShares.size() && i < bareShares.size(); ++i) {
      turnRatios.push_back(ratio(callShares[i], bareShares[i]));
      std::printf("CPU turn %zu: engine %.2f %%, bare pipeline %.2f %%: %.2fx\n", i + 1,
                  callShares[i] * 100, bareShares[i] * 100, turnRatios.back());
    }
    const double turnRatio = median(turnRatios);
    std::printf(
        "median CPU per call over %zu turns: engine %.2f %% of a core, bare pipeline %.2f %%; "
        "median of the turns' ratios %.2fx the bare pipeline (target 1.25x: %s)\n",
        callShares.size(), call, bare, turnRatio, verdict(turnRatio, turnRatio <= 1.25));
    return 0;
  });
}
