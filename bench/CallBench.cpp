// The voice engine against a real Janus in a private network of two namespaces (the Janus tests'
// harness): how long a prepared engine takes from join to didJoinChannel, mouth-to-ear between two
// engines, and the CPU an engine spends on a call. Each figure is shown against the path's limit
// taken in the same run: the join against 200 ms; mouth-to-ear against the path's lower bound
// (20 ms frame + the room's prebuffering of 2 x 20 ms + the jitter buffer); the CPU against a bare
// GStreamer pipeline with the same media processing and no network.
// Targets: join under 200 ms, mouth-to-ear at most 1.2x the bound, CPU at most 1.25x the bare one.
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <unistd.h>

#include <gst/gst.h>

#include <algorithm>
#include <chrono>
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

#include "engine/JanusEngine.h"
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
constexpr double kPrebufferMs = 2 * 20;  // the engine creates its rooms with prebuffering 2
// One 10 ms tick (440 Hz, 4.4 periods) every half second.
constexpr const char* kTicks =
    "audiotestsrc is-live=true wave=ticks tick-interval=500000000 sine-periods-per-tick=5 "
    "freq=440 volume=0.8";
constexpr const char* kSilence = "audiotestsrc is-live=true wave=silence";
constexpr const char* kTone = "audiotestsrc is-live=true wave=sine freq=440 volume=0.3";
constexpr std::int16_t kOnset = 3277;  // an impulse: above -20 dBFS ...
constexpr std::int16_t kQuiet = 328;   // ... after 200 ms below -40 dBFS
constexpr std::size_t kQuietSamples = 9600;
constexpr std::size_t kRiseSamples = 240;  // 5 ms

// Onsets of impulses in a stream of samples, as wall times: the clock reading at the buffer's
// hand-over corrected by where in the buffer the onset sits.
class OnsetFinder {
 public:
  // `atEnd`: the hand-over happens when the buffer's last sample is due (a live source's buffer
  // reaching the encoder); otherwise when its first one is (a synchronised sink rendering it).
  explicit OnsetFinder(bool atEnd) : atEnd_(atEnd) {}

  void feed(const std::int16_t* samples, std::size_t count) {
    const auto now = Clock::now();
    std::lock_guard lock(mutex_);
    for (std::size_t i = 0; i < count; ++i) {
      const int level = std::abs(static_cast<int>(samples[i]));
      // An impulse rises through the quiet threshold before it is loud: its onset is where it
      // left the quiet, provided it is loud within a few milliseconds.
      if (level >= kQuiet) {
        if (quiet_ >= kQuietSamples) {
          const double offset = atEnd_ ? -static_cast<double>(count - i) : static_cast<double>(i);
          candidate_ = now + std::chrono::duration_cast<Clock::duration>(
                                 std::chrono::duration<double>(offset / kRate));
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

  std::vector<Clock::time_point> onsets() const {
    std::lock_guard lock(mutex_);
    return onsets_;
  }
  // Waits until more than `seen` onsets are known (or `deadline` passes).
  void waitBeyond(std::size_t seen, Clock::duration deadline) {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, deadline, [&] { return onsets_.size() > seen; });
  }

 private:
  const bool atEnd_;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Clock::time_point> onsets_;
  Clock::time_point candidate_{};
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
  std::unique_ptr<engine::JanusEngineKit> kit;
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
    settings.jitterMs = jitterMs;
    settings.sourceDescription = source;
    settings.sinkDescription = sink;
    auto p = std::make_unique<Party>();
    p->user = user;
    p->kit = std::make_unique<engine::JanusEngineKit>(std::move(settings), sound);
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

// A two-party call at one jitter buffer: A sends ticks, B silence; B's received audio is watched.
struct ImpulseCall {
  OnsetFinder sent{true};
  OnsetFinder heard{false};
  std::unique_ptr<Party> a;
  std::unique_ptr<Party> b;
  std::size_t matched = 0;  // received onsets already used
  int jitterMs = 0;
  bool up = false;

  explicit ImpulseCall(int jitter) : jitterMs(jitter) {
    a = rig->party("mouth", kTicks, "fakesink sync=true", jitter,
                   [this](const std::int16_t* s, std::size_t n) { sent.feed(s, n); });
    b = rig->party("ear", kSilence, "appsink name=out sync=true", jitter, {},
                   [this](const std::int16_t* s, std::size_t n) { heard.feed(s, n); });
    std::this_thread::sleep_for(kPrepared);
    const std::string channel = "ear-" + std::to_string(jitter);
    if (!a->join(channel) || !b->join(channel)) return;
    if (!a->delegate->waitJoined() || !b->delegate->waitJoined()) return;
    // Past the first impulses, which meet the echo canceller and the mixer settling.
    std::this_thread::sleep_for(2s);
    matched = heard.onsets().size();
    up = true;
  }

  // The next impulse's mouth-to-ear in seconds: a received onset against the last sent onset
  // before it; none when no impulse arrives.
  std::optional<double> next() {
    for (int tries = 0; tries < 4; ++tries) {
      heard.waitBeyond(matched, 3s);
      const auto arrivals = heard.onsets();
      if (arrivals.size() <= matched) return std::nullopt;
      const auto arrival = arrivals[matched++];
      const auto departures = sent.onsets();
      auto before = std::upper_bound(departures.begin(), departures.end(), arrival);
      if (before == departures.begin()) continue;
      const double latency = std::chrono::duration<double>(arrival - *std::prev(before)).count();
      if (latency < 0.4) return latency;  // within one tick interval: that impulse's arrival
    }
    return std::nullopt;
  }
};

std::unique_ptr<ImpulseCall> impulses;

void BM_MouthToEar(benchmark::State& state) {
  const int jitter = static_cast<int>(state.range(0));
  alone.reset();
  if (!impulses || impulses->jitterMs != jitter) {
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
    state.SetIterationTime(*latency);
  }
  state.counters["bound_ms"] = kFrameMs + kPrebufferMs + jitter;
}
BENCHMARK(BM_MouthToEar)
    ->Arg(40)
    ->Arg(20)
    ->UseManualTime()
    ->Iterations(1)
    ->Repetitions(20)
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

constexpr auto kCpuSpan = 8s;
std::vector<double> callShares;
std::vector<double> bareShares;

// Two engines in a call, each sending a tone: the share of a core per engine.
void BM_CpuCall(benchmark::State& state) {
  impulses.reset();
  for (auto _ : state) {
    auto a = rig->party("cpu-a", kTone, "fakesink sync=true", 40);
    auto b = rig->party("cpu-b", kTone, "fakesink sync=true", 40);
    std::this_thread::sleep_for(kPrepared);
    if (!a->join("cpu") || !b->join("cpu") || !a->delegate->waitJoined() ||
        !b->delegate->waitJoined()) {
      state.SkipWithError("the call did not come up");
      return;
    }
    std::this_thread::sleep_for(1s);  // past the join's own work
    const double share = cpuShare(kCpuSpan) / 2;
    callShares.push_back(share);
    state.counters["core%"] = share * 100;
  }
}
BENCHMARK(BM_CpuCall)->Iterations(1)->Repetitions(1)->Unit(benchmark::kMillisecond);

// The same media processing in one pipeline with no network: a tone through echo cancellation,
// Opus at 20 ms frames, the same jitter buffer, decoding, playback volume and the echo probe.
void BM_CpuBarePipeline(benchmark::State& state) {
  for (auto _ : state) {
    GError* error = nullptr;
    GstElement* pipeline = gst_parse_launch(
        "audiotestsrc is-live=true wave=sine freq=440 volume=0.3 ! audioconvert ! audioresample ! "
        "audio/x-raw,format=S16LE,rate=48000,channels=1 ! "
        "webrtcdsp echo-cancel=true noise-suppression=true probe=bare-echo ! volume ! "
        "opusenc frame-size=20 ! rtpopuspay pt=111 ! rtpjitterbuffer latency=40 ! rtpopusdepay ! "
        "opusdec ! audioconvert ! audioresample ! volume ! webrtcechoprobe name=bare-echo ! "
        "fakesink sync=true",
        &error);
    if (error != nullptr) {
      state.SkipWithError(error->message);
      g_clear_error(&error);
      if (pipeline != nullptr) gst_object_unref(pipeline);
      return;
    }
    gst_element_set_state(pipeline, GST_STATE_PLAYING);
    std::this_thread::sleep_for(1s);  // as the call: past the start's own work
    const double share = cpuShare(kCpuSpan);
    gst_element_set_state(pipeline, GST_STATE_NULL);
    gst_object_unref(pipeline);
    bareShares.push_back(share);
    state.counters["core%"] = share * 100;
  }
}
BENCHMARK(BM_CpuBarePipeline)->Iterations(1)->Repetitions(1)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  // The private network comes before any thread.
  if (auto why = brevora::test::janusNetUnavailable()) {
    std::printf("call_bench: no Janus in a private network can be run here (%s)\n", why->c_str());
    return 0;
  }
  return brevora::test::runInClientNamespace([&] {
    if (auto missing = engine::JanusEngineKit::missingElements()) {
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
          "median mouth-to-ear, jitter buffer %d ms: %.1f ms, lower bound %.0f ms: %.2fx the "
          "bound (target 1.2x: %s)\n",
          jitter, ear, bound, ratio(ear, bound), verdict(ear, ear <= 1.2 * bound));
    }
    const double call = median(callShares) * 100;
    const double bare = median(bareShares) * 100;
    std::printf(
        "median CPU per call: engine %.2f %% of a core, bare pipeline %.2f %%: %.2fx the bare "
        "pipeline (target 1.25x: %s)\n",
        call, bare, ratio(call, bare), verdict(call * bare, call <= 1.25 * bare));
    return 0;
  });
}
