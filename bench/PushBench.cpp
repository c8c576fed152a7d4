// An incoming push, warm: from the HTTP POST at brevora-push's endpoint (a kept-alive loopback
// connection, as a push server's would be) to the push arriving in the application, shown beside
// the bare D-Bus round trip (one method call between two connections through the same bus)
// measured in the same run. Everything runs on a private bus of its own.
//
// Where a push "arrives" is one Arrival: today the call monitor's report to the call provider in
// the application's push side (the real registry and monitor in this process, the recording
// provider); once the call provider on desktop notifications is there, the Notify call at the
// test notification server takes its place without changing the measurement.
// Target: warm under 5 ms.
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>

#include "bench/BenchSupport.h"
#include "tests/support/LoopbackHttp.h"
#include "tests/support/TempDir.h"
#include "tests/support/glib/PrivateBus.h"
#include "tests/support/glib/PushApp.h"
#include "tests/support/glib/PushService.h"

namespace {

using Clock = std::chrono::steady_clock;
using brevora::bench::MedianReporter;

// The moment a push counts as arrived, taken where it happens (not when the benchmark wakes).
class Arrival {
 public:
  virtual ~Arrival() = default;
  // Before the push is sent.
  virtual void arm() = 0;
  // Returns the arrival time once the push has arrived; none past the deadline.
  virtual std::optional<Clock::time_point> wait() = 0;
};

// The call reported to the call provider by the application's push side.
class CallReported final : public Arrival {
 public:
  explicit CallReported(brevora::test::PushApp& app) {
    app.onReport([this] {
      at_.store(Clock::now().time_since_epoch().count());
      arrived_.store(true);
      arrived_.notify_all();
    });
  }
  void arm() override { arrived_.store(false); }
  std::optional<Clock::time_point> wait() override {
    const auto deadline = Clock::now() + std::chrono::seconds(60);
    while (!arrived_.load()) {
      if (Clock::now() > deadline) return std::nullopt;
      arrived_.wait(false);
    }
    return Clock::time_point(Clock::duration(at_.load()));
  }

 private:
  std::atomic<bool> arrived_{false};
  std::atomic<Clock::rep> at_{0};
};

struct Rig {
  brevora::test::PrivateBus bus;
  brevora::test::TempDir dir{"brevora-push-bench"};
  brevora::test::PushService service{bus.address(), dir.path() / "state.json"};
  brevora::test::PushApp app{bus.address()};
  std::unique_ptr<Arrival> arrival = std::make_unique<CallReported>(app);
  std::string path;
  std::unique_ptr<brevora::test::LoopbackHttp> http;
  base::glib::GObjectPtr<GDBusConnection> caller = bus.connect();
  std::string callee;  // the application's connection, for the bare round trip
  long pushes = 0;

  bool start() {
    auto endpoint = app.startAndWaitForEndpoint();
    if (!endpoint) return false;
    path = endpoint->substr(endpoint->find("/push/"));
    http = std::make_unique<brevora::test::LoopbackHttp>(service.port());
    callee = app.serviceName();
    return true;
  }
  // One push, start to arrival; none when it did not arrive.
  std::optional<double> push() {
    arrival->arm();
    const std::string body =
        R"({"callId":"bench-)" + std::to_string(pushes++) + R"(","caller":"Alice"})";
    const auto sent = Clock::now();
    const auto response = http->post(path, body);
    auto arrived = arrival->wait();
    if (response.status != 201 || !arrived) return std::nullopt;
    return std::chrono::duration<double>(*arrived - sent).count();
  }
  bool roundTrip() {
    GVariant* reply = g_dbus_connection_call_sync(
        caller.get(), callee.c_str(), "/", "org.freedesktop.DBus.Peer", "Ping", nullptr, nullptr,
        G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
    if (reply == nullptr) return false;
    g_variant_unref(reply);
    return true;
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
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - t0).count());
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
      state.SkipWithError("the push did not arrive");
      return;
    }
    state.SetIterationTime(*latency);
  }
}
BENCHMARK(BM_PushWarm)
    ->UseManualTime()
    ->Iterations(200)
    ->Repetitions(5)
    ->ReportAggregatesOnly(true)
    ->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  MedianReporter reporter;
  {
    Rig theRig;
    if (!theRig.start()) {
      std::printf("push_bench: the application got no endpoint from brevora-push\n");
      return 1;
    }
    for (int i = 0; i < 20; ++i) theRig.push();  // warm: connections, caches, first allocations
    rig = &theRig;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    rig = nullptr;
  }
  benchmark::Shutdown();

  auto& m = reporter.medians;
  const double bare = m["BM_BareDBusRoundTrip"];
  const double warm = m["BM_PushWarm"];
  std::printf(
      "median push, POST to the call reported (warm): %.3f ms; bare D-Bus round trip %.3f ms: "
      "%.1fx the bare round trip; %.2fx the 5 ms target (%s)\n",
      warm, bare, bare > 0 ? warm / bare : 0.0, warm / 5.0, warm < 5.0 ? "met" : "MISSED");
  return 0;
}
