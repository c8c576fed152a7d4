// Ringing on a real sound server (a private headless PulseAudio with a null sink): how long from
// startIncomingRingtone to the first sound at the sink's monitor, from stopIncomingRingtone to
// silence there, and how much of a core the process spends while it rings. Latencies are shown
// against the bare path timed the same way in the same run: a plain playback stream of this
// process started and ended.
// Targets: start within the bare start plus 20 ms, stop within 50 ms, under 1 % of a core.
//
// Then the call screen's own ringing, with no feedbackd on the bus (so its ringtone rings): the
// call monitor on the real call provider, on a private bus with the tests' notification server.
// From the push to the first sound, and from each way a call stops ringing (Answer, Decline, an
// ended push, the web layer's reportCallEnded, the ring timeout) to the last sound.
// Targets: rings within 2 s of the push, stops within 1 s of each end.
#include <benchmark/benchmark.h>
#include <pulse/simple.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "BrevoraRtcPlugin/BrevoraRtcPlugin.h"
#include "BrevoraRtcPlugin/CallMonitor.h"
#include "platform/linux/CallRinger.h"
#include "platform/linux/GstAudioPlayer.h"
#include "platform/linux/MicrophonePermission.h"
#include "platform/linux/NotificationCallProvider.h"
#include "platform/linux/PulseAudioSession.h"
#include "platform/linux/SoundServer.h"
#include "platform/sim/SimPlatform.h"
#include "shell/Bridge.h"
#include "tests/contract/ContractSupport.h"
#include "tests/support/PluginHarness.h"
#include "tests/support/PulseServer.h"
#include "tests/support/glib/NotificationServer.h"
#include "tests/support/glib/PrivateBus.h"

#include "bench/BenchSupport.h"

namespace {

using brevora::bench::median;
using brevora::bench::MedianReporter;

using brevora::test::PulseServer;

// Sound is anything above -40 dBFS; the ringtone's bursts peak near -15 dBFS at volume 0.82.
constexpr float kSound = 0.01F;
constexpr float kPlayerVolume = 0.82F;

using Clock = std::chrono::steady_clock;

// Reads the sink's monitor in 5 ms fragments on a thread of its own and notes when each arrived
// and how loud it was: the same tap times the bare stream and the ringtone.
class MonitorTap {
 public:
  struct Fragment {
    Clock::time_point at;
    float peak;
  };

  MonitorTap(const std::string& server, const std::string& sink, unsigned rate) {
    const pa_sample_spec sampleSpec{PA_SAMPLE_FLOAT32LE, rate, 1};
    pa_buffer_attr attr{};
    attr.maxlength = static_cast<std::uint32_t>(-1);
    attr.fragsize = kFragment * sizeof(float);
    const std::string monitor = sink + ".monitor";
    int error = 0;
    simple_ = pa_simple_new(server.c_str(), "brevora-bench", PA_STREAM_RECORD, monitor.c_str(),
                            "monitor", &sampleSpec, nullptr, &attr, &error);
    if (simple_ == nullptr) throw std::runtime_error(pa_strerror(error));
    reader_ = std::thread([this] { read(); });
  }
  ~MonitorTap() {
    running_ = false;
    reader_.join();
    pa_simple_free(simple_);
  }

  // Seconds from `t0` until a fragment that arrived after it sounded; none within `limit`.
  std::optional<double> soundAfter(Clock::time_point t0, double limit = 2.0) {
    std::optional<double> found;
    follow(t0, limit, [&](const Fragment& f) {
      if (f.peak <= kSound) return true;
      found = seconds(f.at - t0);
      return false;
    });
    return found;
  }

  // Seconds from `t0` until the last fragment that sounded arrived, followed for `span` seconds;
  // 0 when none after `t0` did.
  double lastSoundAfter(Clock::time_point t0, double span) {
    double last = 0;
    follow(t0, span, [&](const Fragment& f) {
      if (f.peak > kSound) last = seconds(f.at - t0);
      return true;
    });
    return last;
  }

  // Returns once `quiet` seconds of fragments in a row were silent.
  void settle(double quiet = 0.1) {
    auto since = Clock::now();
    follow(since, 30.0, [&](const Fragment& f) {
      if (f.peak > kSound) since = f.at;
      return seconds(f.at - since) < quiet;
    });
  }

  // Waits until fragments have arrived for `span` seconds from now.
  void pass(double span) {
    follow(Clock::now(), span, [](const Fragment&) { return true; });
  }

 private:
  static constexpr std::size_t kFragment = 220;  // 5 ms at 44.1 kHz

  static double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

  // Hands each fragment arriving after `t0` to `next` until it returns false or `span` seconds
  // of arrivals have passed.
  void follow(Clock::time_point t0, double span, const std::function<bool(const Fragment&)>& next) {
    const auto until =
        t0 + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(span));
    std::unique_lock lock(mutex_);
    std::size_t i = 0;
    for (;;) {
      grew_.wait_until(lock, until + std::chrono::seconds(5),
                       [&] { return i < fragments_.size(); });
      if (i >= fragments_.size()) return;  // the server stopped delivering
      const Fragment f = fragments_[i++];
      if (f.at < t0) continue;
      if (f.at > until || !next(f)) return;
    }
  }

  void read() {
    std::vector<float> buffer(kFragment);
    while (running_) {
      int error = 0;
      if (pa_simple_read(simple_, buffer.data(), buffer.size() * sizeof(float), &error) < 0) {
        return;
      }
      float peak = 0;
      for (float x : buffer) peak = std::max(peak, std::abs(x));
      {
        std::lock_guard lock(mutex_);
        // Only the recent past is ever asked for.
        if (fragments_.size() > 20000)
          fragments_.erase(fragments_.begin(), fragments_.begin() + 10000);
        fragments_.push_back({Clock::now(), peak});
      }
      grew_.notify_all();
    }
  }

  pa_simple* simple_ = nullptr;
  std::atomic<bool> running_{true};
  std::mutex mutex_;
  std::condition_variable grew_;
  std::vector<Fragment> fragments_;
  std::thread reader_;
};

// The plugin on the real session and players of one private server; the rest on doubles.
struct Rig {
  PulseServer server{PulseServer::Options{"brevora_bench_sink", false, 44100}};
  std::unique_ptr<PulseServer::Stream> awake = server.keepAwake();
  MonitorTap tap{server.server(), server.sinkName(), server.rate()};

  platform::sim::SimPlatform sim{platform::RunLoop::Clock::Real};
  platform::InMemoryKeyValueStore store;
  std::shared_ptr<platform::linux_audio::SoundServer> sound =
      std::make_shared<platform::linux_audio::SoundServer>(server.server());
  platform::linux_audio::PulseAudioSession session{
      sound, std::make_shared<platform::linux_audio::MicrophonePermission>(store, true, nullptr)};
  platform::linux_audio::GstAudioPlayerFactory players{sound};
  std::shared_ptr<brevora::CallMonitor> monitor = brevora::CallMonitor::create(
      {store, sim.pushRegistries, sim.callProviders, sim.mainLoop, sim.deviceLog});
  brevora::test::RecordingOutbound outbound;
  shell::Bridge bridge{outbound};
  int nextId = 1;

  // Seconds from the image's start to its first sound: the ringtone opens with a short silence,
  // which is the sound's own and not the player's delay.
  double leadIn = 0;

  Rig() {
    bridge.registerPlugins({{"BrevoraRtcPlugin", [this] {
                               return std::make_shared<brevora::BrevoraRtcPlugin>(
                                   brevora::BrevoraRtcServices{sim.engineFactory, session, players,
                                                               sim.vibration, sim.mainLoop,
                                                               sim.deviceLog, monitor.get()});
                             }}});
    const auto image = brevora::BrevoraRtcPlugin::makeRingtoneData();
    for (std::size_t i = 44; i + 1 < image.size(); i += 2) {
      const auto sample = static_cast<std::int16_t>(image[i] | (image[i + 1] << 8));
      if (std::abs(sample / 32768.0F * kPlayerVolume) > kSound) {
        leadIn = static_cast<double>((i - 44) / 2) / 44100.0;
        break;
      }
    }
  }
  ~Rig() { bridge.callQueue().waitIdle(); }

  bool call(const std::string& method) {
    const shell::Value id = nextId++;
    bridge.dispatch(shell::CallMessage{id, "BrevoraRtc", method, shell::Value::object()});
    auto answer = outbound.waitForAnswer(id, std::chrono::seconds(30));
    return answer && answer->resolved;
  }
};

Rig* rig = nullptr;

// From creating a plain playback stream to its first sound arriving from the monitor.
void BM_BareStreamStart(benchmark::State& state) {
  for (auto _ : state) {
    rig->tap.settle();
    const auto t0 = Clock::now();
    auto stream = rig->server.playOther("event", "bare");
    auto latency = rig->tap.soundAfter(t0);
    if (!latency) {
      state.SkipWithError("the bare stream never sounded");
      return;
    }
    state.SetIterationTime(*latency);
  }
}
BENCHMARK(BM_BareStreamStart)
    ->UseManualTime()
    ->Iterations(1)
    ->Repetitions(15)
    ->Unit(benchmark::kMillisecond);

// From ending a playing stream to the last sound arriving from the monitor.
void BM_BareStreamStop(benchmark::State& state) {
  for (auto _ : state) {
    rig->tap.settle();
    auto stream = rig->server.playOther("event", "bare");
    if (!rig->tap.soundAfter(Clock::now())) {
      state.SkipWithError("the bare stream never sounded");
      return;
    }
    rig->tap.pass(0.1);
    const auto t0 = Clock::now();
    stream.reset();
    state.SetIterationTime(rig->tap.lastSoundAfter(t0, 1.0));
  }
}
BENCHMARK(BM_BareStreamStop)
    ->UseManualTime()
    ->Iterations(1)
    ->Repetitions(15)
    ->Unit(benchmark::kMillisecond);

// From the call to the ringtone's first sound, less the image's own opening silence.
void BM_RingtoneStart(benchmark::State& state) {
  for (auto _ : state) {
    rig->tap.settle();
    const auto t0 = Clock::now();
    if (!rig->call("startIncomingRingtone")) {
      state.SkipWithError("startIncomingRingtone was refused");
      return;
    }
    auto latency = rig->tap.soundAfter(t0);
    rig->call("stopIncomingRingtone");
    if (!latency) {
      state.SkipWithError("the ringtone never sounded");
      return;
    }
    state.SetIterationTime(std::max(0.0, *latency - rig->leadIn));
  }
}
BENCHMARK(BM_RingtoneStart)
    ->UseManualTime()
    ->Iterations(1)
    ->Repetitions(15)
    ->Unit(benchmark::kMillisecond);

// From the call to the last sound, the call made inside the first burst (0.34 s long).
void BM_RingtoneStop(benchmark::State& state) {
  for (auto _ : state) {
    rig->tap.settle();
    if (!rig->call("startIncomingRingtone")) {
      state.SkipWithError("startIncomingRingtone was refused");
      return;
    }
    if (!rig->tap.soundAfter(Clock::now())) {
      state.SkipWithError("the ringtone never sounded");
      return;
    }
    rig->tap.pass(0.1);
    const auto t0 = Clock::now();
    rig->call("stopIncomingRingtone");
    state.SetIterationTime(rig->tap.lastSoundAfter(t0, 1.0));
  }
}
BENCHMARK(BM_RingtoneStop)
    ->UseManualTime()
    ->Iterations(1)
    ->Repetitions(15)
    ->Unit(benchmark::kMillisecond);

// CPU seconds each thread of this process has spent, by thread id.
std::map<int, double> threadCpu() {
  std::map<int, double> out;
  const double tick = static_cast<double>(sysconf(_SC_CLK_TCK));
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream stat(entry.path() / "stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    const auto close = text.rfind(')');  // the thread's name may hold spaces
    if (close == std::string::npos) continue;
    std::istringstream fields(text.substr(close + 2));
    std::string field;
    double utime = 0, stime = 0;
    for (int i = 3; fields >> field; ++i) {
      if (i == 14) utime = std::stod(field);
      if (i == 15) {
        stime = std::stod(field);
        break;
      }
    }
    out[std::stoi(entry.path().filename().string())] = (utime + stime) / tick;
  }
  return out;
}

// The share of one core that the threads of the ringing spend: every thread but those the rig
// had before anything rang (the tap, the stream that keeps the sink awake, the call queue), so
// their own wake-ups do not count; GStreamer's pooled streaming threads, which outlive a ring,
// do.
std::map<int, double> rigThreads;
constexpr double kSpan = 9.6;  // four loops of the ringtone
std::vector<double> ringingShares;

void BM_CpuRinging(benchmark::State& state) {
  for (auto _ : state) {
    if (!rig->call("startIncomingRingtone")) {
      state.SkipWithError("startIncomingRingtone was refused");
      return;
    }
    rig->tap.pass(0.3);  // past the start's own work
    std::map<int, double> from;
    for (const auto& [tid, cpu] : threadCpu()) {
      if (!rigThreads.count(tid)) from[tid] = cpu;
    }
    const auto wallFrom = Clock::now();
    rig->tap.pass(kSpan);
    const auto now = threadCpu();
    const double wall = std::chrono::duration<double>(Clock::now() - wallFrom).count();
    rig->call("stopIncomingRingtone");
    double spent = 0;
    for (const auto& [tid, cpu] : from) {
      if (auto it = now.find(tid); it != now.end()) spent += it->second - cpu;
    }
    const double share = spent / wall;
    ringingShares.push_back(share);
    state.counters["threads"] = static_cast<double>(from.size());
    state.counters["core%"] = share * 100;
  }
}
BENCHMARK(BM_CpuRinging)->Iterations(1)->Repetitions(3)->Unit(benchmark::kMillisecond);

// The call monitor on the real call screen of a private bus, ringing on the rig's server.
struct CallScreen {
  explicit CallScreen(Rig& audio)
      : providers(main.loop(), settings(audio)),
        monitor(brevora::CallMonitor::create(
            {store, sim.pushRegistries, providers, main.loop(), sim.deviceLog}, [] {
              brevora::MonitorSettings s;
              s.ringTimeout = std::chrono::milliseconds(kRingTimeoutMs);
              return s;
            }())) {
    main.run([this] { monitor->start(); });
  }
  ~CallScreen() {
    main.run([this] { monitor->stop(); });
    monitor.reset();
  }

  static platform::linux_notify::NotificationSettings settings(Rig& audio) {
    platform::linux_ring::RingerSettings ringer;
    ringer.ringtone = [] { return brevora::BrevoraRtcPlugin::makeRingtoneData(); };
    ringer.players = std::make_shared<platform::linux_audio::GstAudioPlayerFactory>(
        std::make_shared<platform::linux_audio::SoundServer>(audio.server.server()));
    platform::linux_notify::NotificationSettings s;
    s.ringer = std::make_shared<platform::linux_ring::CallRinger>(std::move(ringer));
    return s;
  }

  // A push of a new call on the main loop, as the push registry delivers it.
  std::string push(const nlohmann::json& payload) {
    main.run([&] { sim.pushRegistries.deliverIncomingPush(payload, "voip", [] {}); });
    return payload.value("callId", "");
  }
  std::optional<std::uint32_t> shown(const std::string& caller) {
    std::optional<std::uint32_t> id;
    brevora::contract::eventually([&] {
      if (auto call = server.shownWithSummary(caller)) id = call->id;
      return id.has_value();
    });
    return id;
  }

  // Lands inside the first burst of the ringtone's second loop (2.43 s to 2.77 s), so that what
  // is timed is a sound being stopped, not a pause.
  static constexpr int kRingTimeoutMs = 2600;

  brevora::test::PrivateBus bus;
  brevora::test::NotificationServer server{bus};
  brevora::contract::LoopThread main;
  platform::sim::SimPlatform sim{platform::RunLoop::Clock::Real};
  platform::InMemoryKeyValueStore store;
  platform::linux_notify::NotificationCallProviderFactory providers;
  std::shared_ptr<brevora::CallMonitor> monitor;
  int calls = 0;
};

CallScreen* screen = nullptr;

// From the push to the ringtone's first sound, less the image's own opening silence.
void BM_CallScreenRingStart(benchmark::State& state) {
  for (auto _ : state) {
    rig->tap.settle();
    const std::string id = "start-" + std::to_string(++screen->calls);
    const auto t0 = Clock::now();
    screen->push({{"callId", id}, {"caller", id}});
    auto latency = rig->tap.soundAfter(t0, 5.0);
    screen->monitor->reportCallEnded(id, platform::CallEndedReason::DeclinedElsewhere);
    if (!latency) {
      state.SkipWithError("the call screen never rang");
      return;
    }
    state.SetIterationTime(std::max(0.0, *latency - rig->leadIn));
  }
}
BENCHMARK(BM_CallScreenRingStart)
    ->UseManualTime()
    ->Iterations(1)
    ->Repetitions(9)
    ->Unit(benchmark::kMillisecond);

// From each way the ringing call stops to the last sound, the stop made inside the first burst.
enum class Stop { Answer, Decline, EndedPush, ReportCallEnded, RingTimeout };
const char* const kStops[] = {"Answer", "Decline", "EndedPush", "ReportCallEnded", "RingTimeout"};

void BM_CallScreenRingStop(benchmark::State& state) {
  const auto way = static_cast<Stop>(state.range(0));
  state.SetLabel(kStops[state.range(0)]);
  for (auto _ : state) {
    rig->tap.settle();
    const std::string id =
        std::string(kStops[state.range(0)]) + "-" + std::to_string(++screen->calls);
    const auto pushed = Clock::now();
    screen->push({{"callId", id}, {"caller", id}});
    const auto shownId = screen->shown(id);
    if (!shownId || !rig->tap.soundAfter(pushed, 5.0)) {
      state.SkipWithError("the call screen never rang");
      return;
    }
    Clock::time_point t0;
    if (way == Stop::RingTimeout) {
      t0 = pushed + std::chrono::milliseconds(CallScreen::kRingTimeoutMs);
    } else {
      rig->tap.pass(0.1);
      t0 = Clock::now();
    }
    switch (way) {
      case Stop::Answer:
        screen->server.invokeAction(*shownId, "answer");
        break;
      case Stop::Decline:
        screen->server.invokeAction(*shownId, "decline");
        break;
      case Stop::EndedPush:
        screen->push({{"callId", id}, {"ended", "remote"}});
        break;
      case Stop::ReportCallEnded:
        screen->monitor->reportCallEnded(id, platform::CallEndedReason::Failed);
        break;
      case Stop::RingTimeout:
        break;
    }
    const double span = 1.5;
    state.SetIterationTime(rig->tap.lastSoundAfter(t0, span));
    screen->monitor->reportCallEnded(id, platform::CallEndedReason::DeclinedElsewhere);
    for (const auto& [shown, call] : screen->server.shown()) {
      screen->server.close(shown, brevora::test::CloseReason::Dismissed);
    }
  }
}
BENCHMARK(BM_CallScreenRingStop)
    ->DenseRange(0, 4)
    ->UseManualTime()
    ->Iterations(1)
    ->Repetitions(7)
    ->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  if (auto why = PulseServer::unavailable()) {
    std::printf("ringing_bench: no sound server can be started here (%s)\n", why->c_str());
    return 0;
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  MedianReporter reporter;
  {
    Rig theRig;
    rig = &theRig;
    rigThreads = threadCpu();
    CallScreen theScreen(theRig);
    screen = &theScreen;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    screen = nullptr;
    rig = nullptr;
  }
  benchmark::Shutdown();

  auto& m = reporter.medians;
  const double bareStart = m["BM_BareStreamStart"];
  const double bareStop = m["BM_BareStreamStop"];
  const double start = m["BM_RingtoneStart"];
  const double stop = m["BM_RingtoneStop"];
  const double ringing = median(ringingShares) * 100;
  auto ratio = [](double a, double b) { return b > 0 ? a / b : 0.0; };
  std::printf(
      "median start: ringtone %.1f ms, bare stream %.1f ms: %.2fx the bare path "
      "(target: within bare + 20 ms, %s)\n",
      start, bareStart, ratio(start, bareStart), start <= bareStart + 20 ? "met" : "MISSED");
  std::printf(
      "median stop: ringtone %.1f ms, bare stream %.1f ms: %.2fx the bare path; %.2fx the 50 ms "
      "limit (%s)\n",
      stop, bareStop, ratio(stop, bareStop), ratio(stop, 50), stop <= 50 ? "met" : "MISSED");
  std::printf("median CPU while ringing: %.2f %% of a core, %.2fx the 1 %% limit (%s)\n", ringing,
              ratio(ringing, 1.0), ringing < 1.0 ? "met" : "MISSED");
  const double ring = m["BM_CallScreenRingStart"];
  std::printf(
      "call screen, median push to ring: %.1f ms, %.2fx the bare stream's start; %.3fx the 2 s "
      "limit (%s)\n",
      ring, ratio(ring, bareStart), ratio(ring, 2000), ring <= 2000 ? "met" : "MISSED");
  for (int way = 0; way < 5; ++way) {
    const double stopped = m["BM_CallScreenRingStop/" + std::to_string(way)];
    std::printf(
        "call screen, median %s to silence: %.1f ms, %.2fx the bare stream's stop; %.3fx the 1 s "
        "limit (%s)\n",
        kStops[way], stopped, ratio(stopped, bareStop), ratio(stopped, 1000),
        stopped <= 1000 ? "met" : "MISSED");
  }
  return 0;
}
