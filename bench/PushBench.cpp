// An incoming push, from the HTTP POST at brevora-push's endpoint (a kept-alive loopback
// connection, as a push server's would be) to the call shown: the Notify call reaching the test
// notification server. Warm: the application is running. Cold: it is not, and the push is what
// starts it (D-Bus activation from a service file naming the built window). Each beside the bare
// D-Bus round trip (a Ping between two connections through the same bus) measured in the same
// run. Everything runs on a private bus of its own; the window needs a display:
//   tests/e2e/run-in-session.sh build/plain/bench/push_bench
// Targets: warm under 5 ms, cold under 300 ms.
#include <benchmark/benchmark.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "bench/BenchSupport.h"
#include "platform/linux/SqliteKeyValueStore.h"
#include "platform/sim/SimAudio.h"
#include "tests/contract/ContractSupport.h"
#include "tests/support/LoopbackHttp.h"
#include "tests/support/TempDir.h"
#include "tests/support/glib/EarlierRun.h"
#include "tests/support/glib/NotificationServer.h"
#include "tests/support/glib/PrivateBus.h"
#include "tests/support/glib/PushService.h"

namespace {

using Clock = std::chrono::steady_clock;
using brevora::bench::MedianReporter;
using brevora::contract::eventually;

constexpr const char* kApp = "org.brevora.Brevora";

// The moment a call counts as shown: a new notification reaching the server, timed as GDBus
// handed it over (not when the benchmark wakes).
class CallShown {
 public:
  explicit CallShown(brevora::test::NotificationServer& server) {
    server.onNotify([this](const brevora::test::NotifyCall& call) {
      std::lock_guard lock(mutex_);
      if (!armed_ || call.replacesId != 0 || call.summary != caller_) return;
      armed_ = false;
      at_ = call.receivedAt;
      id_ = call.id;
      changed_.notify_all();
    });
  }
  // Before the push for `caller` is sent.
  void arm(const std::string& caller) {
    std::lock_guard lock(mutex_);
    caller_ = caller;
    armed_ = true;
    at_.reset();
  }
  // The arrival time and the notification's id; none past the deadline.
  std::optional<std::pair<Clock::time_point, std::uint32_t>> wait() {
    std::unique_lock lock(mutex_);
    if (!changed_.wait_for(lock, std::chrono::seconds(60), [&] { return at_.has_value(); })) {
      return std::nullopt;
    }
    return std::make_pair(*at_, id_);
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool armed_ = false;
  std::string caller_;
  std::optional<Clock::time_point> at_;
  std::uint32_t id_ = 0;
};

struct Rig {
  brevora::test::TempDir dir{"brevora-push-bench"};
  brevora::test::PrivateBus bus{{dir.path() / "services"}};
  brevora::test::NotificationServer server{bus};
  CallShown shown{server};
  std::unique_ptr<brevora::test::PushService> service;
  std::unique_ptr<brevora::test::LoopbackHttp> http;
  base::glib::GObjectPtr<GDBusConnection> caller = bus.connect();
  long pushes = 0;
  std::vector<double> warm, cold, bare;  // every sample, in seconds

  // The registration an earlier run left, in the application's store and in brevora-push's
  // state, and the service file that starts the built window.
  bool prepare() {
    const auto data = dir.path() / "data";
    if (!brevora::test::seedMonitoringStore(data, "org.unifiedpush.Distributor.brevora")) {
      return false;
    }
    brevora::test::seedPushState(dir.path() / "push-state.json", kApp);
    std::filesystem::create_directories(dir.path() / "services");
    std::ofstream(dir.path() / "services" / "org.brevora.Brevora.service")
        << "[D-BUS Service]\nName=" << kApp
        << "\nExec=/usr/bin/env DBUS_SESSION_BUS_ADDRESS=" << bus.address()
        << " XDG_DATA_HOME=" << data.string() << " " << BREVORA_APP_PATH
        << " --gapplication-service\n";
    bus.reload();
    service =
        std::make_unique<brevora::test::PushService>(bus.address(), dir.path() / "push-state.json");
    http = std::make_unique<brevora::test::LoopbackHttp>(service->port());
    return true;
  }

  void stopApp() {
    if (const unsigned pid = bus.processOf(kApp); pid != 0) {
      kill(static_cast<pid_t>(pid), SIGTERM);
      bus.waitUntilFree(kApp);
    }
  }

  // One push, POST to the call shown; none when it was not shown. The call is put away
  // afterwards (outside the time), so the limit of calls at once never refuses one.
  std::optional<double> push() {
    const std::string caller = "Caller " + std::to_string(pushes);
    const std::string body =
        R"({"callId":"bench-)" + std::to_string(pushes++) + R"(","caller":")" + caller + R"("})";
    shown.arm(caller);
    const auto sent = Clock::now();
    const auto response =
        http->post(std::string("/push/") + brevora::test::kEarlierEndpointToken, body);
    auto arrived = shown.wait();
    if (response.status != 201 || !arrived) return std::nullopt;
    server.invokeAction(arrived->second, "decline");
    eventually([&] {
      const auto closes = server.closeCalls();
      return !closes.empty() && closes.back() == arrived->second;
    });
    return std::chrono::duration<double>(arrived->first - sent).count();
  }

  bool roundTrip() {
    GVariant* reply = g_dbus_connection_call_sync(
        caller.get(), kApp, "/", "org.freedesktop.DBus.Peer", "Ping", nullptr, nullptr,
        G_DBUS_CALL_FLAGS_NO_AUTO_START, -1, nullptr, nullptr);
    if (reply == nullptr) return false;
    g_variant_unref(reply);
    return true;
  }

  ~Rig() {
    stopApp();
    http.reset();
    service.reset();
  }
};

Rig* rig = nullptr;

void BM_BareDBusRoundTrip(benchmark::State& state) {
  for (auto _ : state) {
    const auto t0 = Clock::now();
    if (!rig->roundTrip()) {
      state.SkipWithError("the round trip failed");
      return;
    }
    const double took = std::chrono::duration<double>(Clock::now() - t0).count();
    rig->bare.push_back(took);
    state.SetIterationTime(took);
  }
}
BENCHMARK(BM_BareDBusRoundTrip)
    ->UseManualTime()
    ->Iterations(500)
    ->Repetitions(5)
    ->ReportAggregatesOnly(true)
    ->Unit(benchmark::kMillisecond);

void BM_PushWarm(benchmark::State& state) {
  for (auto _ : state) {
    auto latency = rig->push();
    if (!latency) {
      state.SkipWithError("the call was not shown");
      return;
    }
    rig->warm.push_back(*latency);
    state.SetIterationTime(*latency);
  }
}
BENCHMARK(BM_PushWarm)
    ->UseManualTime()
    ->Iterations(100)
    ->Repetitions(5)
    ->ReportAggregatesOnly(true)
    ->Unit(benchmark::kMillisecond);

void BM_PushCold(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    rig->stopApp();
    state.ResumeTiming();
    auto latency = rig->push();
    if (!latency) {
      state.SkipWithError("the call was not shown");
      return;
    }
    rig->cold.push_back(*latency);
    state.SetIterationTime(*latency);
  }
}
BENCHMARK(BM_PushCold)
    ->UseManualTime()
    ->Iterations(8)
    ->Repetitions(3)
    ->ReportAggregatesOnly(true)
    ->Unit(benchmark::kMillisecond);

void report(const char* what, const std::vector<double>& samples, double bare, double target) {
  const double ms = brevora::bench::median(samples) * 1e3;
  std::printf(
      "median push, POST to the call shown (%s, %zu pushes): %.3f ms; %.1fx the bare round trip; "
      "%.2fx the %.0f ms target (%s)\n",
      what, samples.size(), ms, bare > 0 ? ms / bare : 0.0, ms / target, target,
      ms < target ? "met" : "MISSED");
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  if (g_getenv("DISPLAY") == nullptr && g_getenv("WAYLAND_DISPLAY") == nullptr) {
    std::printf(
        "push_bench: the window needs a display; run it as "
        "tests/e2e/run-in-session.sh %s\n",
        argv[0]);
    return 1;
  }
  MedianReporter reporter;
  double bare = 0;
  std::vector<double> warm, cold;
  {
    Rig theRig;
    if (!theRig.prepare()) {
      std::printf("push_bench: cannot prepare the store\n");
      return 1;
    }
    // The first push starts the application; a few more warm connections, caches, allocations.
    for (int i = 0; i < 20; ++i) {
      if (!theRig.push()) {
        std::printf("push_bench: the call was not shown; brevora-push says:\n%s\n",
                    theRig.service->log().c_str());
        return 1;
      }
    }
    rig = &theRig;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    rig = nullptr;
    bare = brevora::bench::median(theRig.bare) * 1e3;
    warm = theRig.warm;
    cold = theRig.cold;
  }
  benchmark::Shutdown();

  std::printf("median bare D-Bus round trip: %.3f ms\n", bare);
  report("warm", warm, bare, 5.0);
  report("cold, started by D-Bus activation", cold, bare, 300.0);
  return 0;
}
