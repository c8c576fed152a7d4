// A BrevoraRtc call round trip through the real web view (page -> relay -> bridge -> call queue
// -> plugin -> main thread -> page), next to a bare WebKit message round trip answered from a
// worker thread, in the same view and run; then the memory of every process of the application.
// The same bare message sent from the relay's isolated world tells what the world itself costs.
// Run under a display: tests/e2e/run-in-session.sh build/bench/webview_bench
#include <benchmark/benchmark.h>
#include <gtk/gtk.h>
#include <unistd.h>
#include <webkit/webkit.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "App/gtk/AppRuntime.h"
#include "bench/BenchSupport.h"
#include "shell/webview/BridgeScripts.h"
#include "shell/webview/BridgeViewController.h"

namespace {

using brevora::bench::descendants;
using brevora::bench::procField;
using shell::Value;

// Runs the default main context on the calling thread, so WebKit's callbacks can arrive while it
// waits. The time limit is looked at between iterations, each of which sleeps until a source is
// ready. The condition is tested once more at the end, so success in the last iteration counts.
bool iterateUntil(const std::function<bool()>& done, double seconds) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  while (!done() && std::chrono::steady_clock::now() < deadline) {
    g_main_context_iteration(nullptr, TRUE);
  }
  return done();
}

// Answers bare messages from a worker thread, hopping back to the main thread at default
// priority, as the bridge does.
class BareResponder {
 public:
  BareResponder() : worker_([this] { run(); }) {}
  // The flag is set under the mutex so that the worker cannot miss it between testing its
  // condition and going to sleep. The join comes before the members go away; jobs still queued are
  // then freed without an answer.
  ~BareResponder() {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    wake_.notify_all();
    worker_.join();
  }

  // The message body is not read. The job takes its own references to the reply and the context,
  // because both are used after this handler has returned.
  static gboolean onMessage(WebKitUserContentManager*, JSCValue* value,
                            WebKitScriptMessageReply* reply, gpointer self) {
    auto* responder = static_cast<BareResponder*>(self);
    auto job = std::make_unique<Job>();
    job->reply = webkit_script_message_reply_ref(reply);
    job->context = JSC_CONTEXT(g_object_ref(jsc_value_get_context(value)));
    {
      std::lock_guard lock(responder->mutex_);
      responder->jobs_.push_back(std::move(job));
    }
    // Notified after the lock is released, so the woken worker does not run straight into a held
    // mutex.
    responder->wake_.notify_one();
    // TRUE tells WebKit that the message is handled and that the reply may come later.
    return TRUE;
  }

 private:
  // Owns one reference to each object and drops both when destroyed, whether the job was answered
  // or left in the queue.
  struct Job {
    WebKitScriptMessageReply* reply = nullptr;
    JSCContext* context = nullptr;
    ~Job() {
      if (reply != nullptr) webkit_script_message_reply_unref(reply);
      if (context != nullptr) g_object_unref(context);
    }
  };

  void run() {
    std::unique_lock lock(mutex_);
    for (;;) {
      // The predicate covers spurious wake-ups and also a job queued before the worker began to
      // wait.
      wake_.wait(lock, [this] { return stopping_ || !jobs_.empty(); });
      // Stopping wins over jobs that are still queued.
      if (stopping_) return;
      auto job = std::move(jobs_.front());
      jobs_.pop_front();
      // The mutex is free while the answer is handed over, so onMessage can queue further jobs
      // meanwhile.
      lock.unlock();
      // Ownership of the job moves into this call through release(); the last argument takes it
      // back into a unique_ptr and frees it after the callback has run.
      g_main_context_invoke_full(
          nullptr, G_PRIORITY_DEFAULT,
          [](gpointer data) -> gboolean {
            auto* j = static_cast<Job*>(data);
            g_autoptr(JSCValue) answer = jsc_value_new_string(j->context, "{\"resolved\":{}}");
            webkit_script_message_reply_return_value(j->reply, answer);
            // One run for each job; keeping the source would answer the same reply again.
            return G_SOURCE_REMOVE;
          },
          job.release(), [](gpointer data) { std::unique_ptr<Job>(static_cast<Job*>(data)); });
      lock.lock();
    }
  }

  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::unique_ptr<Job>> jobs_;
  bool stopping_ = false;
  // Declared last so that the mutex, the condition and the queue exist before the thread enters
  // run().
  std::thread worker_;
};

// The members are destroyed in reverse order, so the runtime outlives the controller that was
// built after it.
struct View {
  std::unique_ptr<brevora::app::gtk::AppRuntime> runtime;
  GtkWindow* window = nullptr;
  std::unique_ptr<shell::webview::BridgeViewController> controller;
  std::unique_ptr<BareResponder> bare;

  View() {
    gtk_init();
    runtime = std::make_unique<brevora::app::gtk::AppRuntime>(true);
    // The shared configuration is replaced before the controller is constructed, so the controller
    // never exists beside the default one.
    shell::webview::ShellConfiguration::shared() = runtime->shellConfiguration();
    window = GTK_WINDOW(gtk_window_new());
    controller = std::make_unique<shell::webview::BridgeViewController>();
    bare = std::make_unique<BareResponder>();
    auto* content = webkit_web_view_get_user_content_manager(controller->webView());
    webkit_user_content_manager_register_script_message_handler_with_reply(content, "bare",
                                                                           nullptr);
    // The detail after the double colon must equal the registered handler name, or the signal
    // never reaches the responder.
    g_signal_connect(content, "script-message-with-reply-received::bare",
                     G_CALLBACK(BareResponder::onMessage), bare.get());
    // Same responder as for the page's handler, so the two bare measurements differ in the
    // JavaScript world alone. A null world name above means the page's own world.
    webkit_user_content_manager_register_script_message_handler_with_reply(
        content, "bareIsolated", shell::webview::kBridgeWorld);
    g_signal_connect(content, "script-message-with-reply-received::bareIsolated",
                     G_CALLBACK(BareResponder::onMessage), bare.get());
    gtk_window_set_child(window, controller->widget());
    gtk_window_present(window);
    // The measured scripts need Shell.plugins in the page, so loading has to end first; the wait
    // gives up after 30 s.
    iterateUntil([&] { return !webkit_web_view_is_loading(controller->webView()); }, 30);
    // Let the page's own start-up calls settle.
    iterateUntil([] { return false; }, 0.5);
  }

  // Runs body as an async function, so it may use await and must return its result. The main loop
  // turns here until the callback has stored that result as JSON. A script error becomes an object
  // with the key "exception", which append skips and parallelRate turns into 0.
  Value js(const std::string& body, const char* world = nullptr) {
    struct State {
      bool done = false;
      Value result;
    } state;
    webkit_web_view_call_async_javascript_function(
        controller->webView(), body.c_str(), -1, nullptr, world, nullptr, nullptr,
        [](GObject* source, GAsyncResult* result, gpointer data) {
          auto& s = *static_cast<State*>(data);
          GError* error = nullptr;
          g_autoptr(JSCValue) value = webkit_web_view_call_async_javascript_function_finish(
              WEBKIT_WEB_VIEW(source), result, &error);
          if (value != nullptr) {
            g_autofree char* json = jsc_value_to_json(value, 0);
            if (json != nullptr) s.result = Value::parse(json, nullptr, false);
          } else {
            s.result = {{"exception", error != nullptr ? error->message : "?"}};
            g_clear_error(&error);
          }
          s.done = true;
        },
        &state);
    iterateUntil([&] { return state.done; }, 600);
    return state.result;
  }
};

// Built on first use and kept for the whole run, so all measurements share one page and one web
// process.
View& view() {
  static View v;
  return v;
}

// The page's side of each kind of call, for the parallel runs.
constexpr const char* kBareCall =
    "const call = () => window.webkit.messageHandlers.bare.postMessage('{}');";
// Both strings define the same name, call, which the script in parallelRate then uses without
// knowing the kind.
constexpr const char* kBridgeCall =
    "const call = () => Shell.plugins.BrevoraRtc.setVolume({ volume: 50 });";

// Sequential round trips of both kinds, interleaved group by group so that both see the same
// conditions. The page's clock ticks in whole milliseconds, so each sample is the mean of a
// group of 100 calls (10 microsecond resolution); percentiles are of those group means.
struct Sequential {
  // Microseconds per call, one entry for each group. sequentialMicros leaves the vectors in
  // ascending order, as percentile requires.
  std::vector<double> bare;
  std::vector<double> bareIsolated;
  std::vector<double> bridge;
};

// Group means of `groups` groups of each named call, alternating; `calls` defines them.
Value groupMeans(const std::string& calls, const std::vector<std::string>& names, int groups,
                 const char* world) {
  // Each call is awaited before the next starts, so one is in flight at a time. Milliseconds for
  // 100 calls times 10 gives microseconds per call: 25 ms for a group is 250 us.
  std::ostringstream js;
  js << calls << R"JS(
    const group = async (call) => {
      const t0 = performance.now();
      for (let i = 0; i < 100; ++i) await call();
      return (performance.now() - t0) * 10;
    };
    const out = {};
    for (const name of names) out[name] = [];
    for (let g = 0; g < )JS"
     << groups << R"JS(; ++g) for (const name of names) out[name].push(await group(calls[name]));
    return out;)JS";
  // The dump is also a valid JavaScript array literal, such as ["bare","bridge"]. Each name must
  // be a key of the calls object.
  Value list = names;
  return view().js("const names = " + list.dump() + ";" + js.str(), world);
}

// The key is missing when the script failed; that round then adds no samples.
void append(const Value& v, const char* key, std::vector<double>& target) {
  if (!v.contains(key)) return;
  for (const auto& x : v[key]) target.push_back(x.get<double>());
}

// The page's calls and the isolated world's take turns, round by round, so that all three see
// the same conditions.
Sequential sequentialMicros(int rounds, int groupsPerRound) {
  constexpr const char* kPageCalls = R"JS(const calls = {
      bare: () => window.webkit.messageHandlers.bare.postMessage('{}'),
      bridge: () => Shell.plugins.BrevoraRtc.setVolume({ volume: 50 }) };)JS";
  // A script runs in a single world and this handler is registered in the isolated one, so these
  // calls cannot share a script with the page's.
  constexpr const char* kIsolatedCalls = R"JS(const calls = {
      bareIsolated: () => window.webkit.messageHandlers.bareIsolated.postMessage('{}') };)JS";
  // 20 groups make 2000 calls of each kind, whose times are dropped.
  groupMeans(kPageCalls, {"bare", "bridge"}, 20, nullptr);  // warm-up
  groupMeans(kIsolatedCalls, {"bareIsolated"}, 20, shell::webview::kBridgeWorld);
  Sequential out;
  for (int r = 0; r < rounds; ++r) {
    const Value page = groupMeans(kPageCalls, {"bare", "bridge"}, groupsPerRound, nullptr);
    append(page, "bare", out.bare);
    append(page, "bridge", out.bridge);
    append(
        groupMeans(kIsolatedCalls, {"bareIsolated"}, groupsPerRound, shell::webview::kBridgeWorld),
        "bareIsolated", out.bareIsolated);
  }
  for (auto* v : {&out.bare, &out.bareIsolated, &out.bridge}) std::sort(v->begin(), v->end());
  return out;
}

// Measured once, on first use, and shared by the three round-trip benchmarks: 20 rounds of 10
// groups give 200 means for each kind.
Sequential& sequential() {
  static Sequential measured = sequentialMicros(20, 10);
  return measured;
}

// Takes the nearest rank without interpolating. With 200 samples, p = 0.5 gives index 100 and p =
// 0.99 gives 197.51, cut to 197. An empty list gives 0.
double percentile(const std::vector<double>& sorted, double p) {
  if (sorted.empty()) return 0;
  auto index = static_cast<std::size_t>(p * static_cast<double>(sorted.size() - 1) + 0.5);
  return sorted[std::min(index, sorted.size() - 1)];
}

// Calls per second with `lanes` calls in flight at any time.
double parallelRate(const std::string& call, int total, int lanes) {
  // The lanes share one counter. No other lane can run between the test and the increment, since
  // neither awaits, so exactly total calls are made; a lane that finishes a call takes the next
  // one.
  std::ostringstream js;
  js << call << "const total = " << total << ", lanes = " << lanes << R"JS(;
    let started = 0;
    const lane = async () => { while (started < total) { ++started; await call(); } };
    const t0 = performance.now();
    await Promise.all(Array.from({ length: lanes }, lane));
    return total / ((performance.now() - t0) / 1000);)JS";
  Value v = view().js(js.str());
  return v.is_number() ? v.get<double>() : 0;
}

// Filled by the benchmarks below as they run. Zero means not measured, for example because of a
// filter, and the ratios that need it are left out.
double bareP50 = 0;
double bareIsolatedP50 = 0;

// Reports one kind's sequential samples and answers its p50.
double report(benchmark::State& state, const std::vector<double>& sorted) {
  const double p50 = percentile(sorted, 0.5);
  // Manual time is given in seconds: 250 us is reported as 0.00025.
  state.SetIterationTime(p50 / 1e6);
  state.counters["p50_us"] = p50;
  state.counters["p99_us"] = percentile(sorted, 0.99);
  // Compares addresses, not contents, to keep the bare series from being set against itself. This
  // works because sequential() returns the same object each time.
  if (bareP50 > 0 && &sorted != &sequential().bare) state.counters["ratio_to_bare"] = p50 / bareP50;
  return p50;
}

void BM_BareWebKitRoundTrip(benchmark::State& state) {
  for (auto _ : state) bareP50 = report(state, sequential().bare);
}

void BM_BareWebKitRoundTripFromIsolatedWorld(benchmark::State& state) {
  for (auto _ : state) bareIsolatedP50 = report(state, sequential().bareIsolated);
}

void BM_BrevoraRtcRoundTrip(benchmark::State& state) {
  for (auto _ : state) {
    const double p50 = report(state, sequential().bridge);
    if (bareIsolatedP50 > 0) state.counters["ratio_to_isolated"] = p50 / bareIsolatedP50;
  }
}

// Both kinds take turns round by round, the first of each pair alternating, so that drift in
// the machine's load reaches both alike; each reports the median of its rounds.
struct Parallel {
  std::vector<double> bare;
  std::vector<double> bridge;
};

Parallel parallelRates(int rounds, int total, int lanes) {
  // These two rates are discarded, though each run is as long as a measured one.
  parallelRate(kBareCall, total, lanes);  // warm-up
  parallelRate(kBridgeCall, total, lanes);
  Parallel out;
  for (int r = 0; r < rounds; ++r) {
    const bool bareFirst = r % 2 == 0;
    for (int k = 0; k < 2; ++k) {
      // Even rounds run bare first: k = 0 is bare and k = 1 is bridge. In odd rounds the
      // comparison flips and bridge goes first.
      if ((k == 0) == bareFirst) {
        out.bare.push_back(parallelRate(kBareCall, total, lanes));
      } else {
        out.bridge.push_back(parallelRate(kBridgeCall, total, lanes));
      }
    }
  }
  return out;
}

// The first caller pays for all the runs, nine rounds of 40000 calls of each kind with 256 in
// flight; the second reads the stored rates.
Parallel& parallel() {
  static Parallel measured = parallelRates(9, 40000, 256);
  return measured;
}

void reportRate(benchmark::State& state, const std::vector<double>& rates) {
  const double rate = brevora::bench::median(rates);
  // This is the mean interval between finished calls, not the latency of one: 20000 calls per
  // second gives 50 us.
  state.SetIterationTime(rate > 0 ? 1.0 / rate : 0);
  state.counters["calls_per_s"] = rate;
  // Needs at least one rate, which parallelRates supplies when rounds is positive. A run whose
  // script failed counts as 0 and shows up here.
  state.counters["min_calls_per_s"] = *std::min_element(rates.begin(), rates.end());
  state.counters["max_calls_per_s"] = *std::max_element(rates.begin(), rates.end());
}

void BM_BareWebKitParallel(benchmark::State& state) {
  for (auto _ : state) reportRate(state, parallel().bare);
}

void BM_BrevoraRtcParallel(benchmark::State& state) {
  for (auto _ : state) {
    reportRate(state, parallel().bridge);
    const double bare = brevora::bench::median(parallel().bare);
    if (bare > 0)
      state.counters["ratio_to_bare"] = brevora::bench::median(parallel().bridge) / bare;
  }
}

void BM_ApplicationMemory(benchmark::State& state) {
  for (auto _ : state) {
    std::vector<pid_t> pids;
    descendants(getpid(), pids);
    long rss = 0;
    long pss = 0;
    for (pid_t pid : pids) {
      const std::string base = "/proc/" + std::to_string(pid);
      // RSS counts a shared page in full for each process that maps it, so this sum exceeds the
      // real use; PSS splits such pages among their users. Both are read in kB and divided by 1024
      // below.
      rss += procField(base + "/status", "VmRSS:");
      pss += procField(base + "/smaps_rollup", "Pss:");
    }
    // Manual timing wants a duration, but the result of this benchmark is in its counters.
    state.SetIterationTime(1e-6);
    state.counters["processes"] = static_cast<double>(pids.size());
    state.counters["rss_MiB"] = static_cast<double>(rss) / 1024.0;
    state.counters["pss_MiB"] = static_cast<double>(pss) / 1024.0;
  }
}

// One iteration is enough because the samples are collected beforehand and only reported here. The
// registration order matters: the bare kinds run first and leave the medians that the later ratios
// divide by.
BENCHMARK(BM_BareWebKitRoundTrip)->UseManualTime()->Iterations(1)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_BareWebKitRoundTripFromIsolatedWorld)
    ->UseManualTime()
    ->Iterations(1)
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_BrevoraRtcRoundTrip)->UseManualTime()->Iterations(1)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_BareWebKitParallel)->UseManualTime()->Iterations(1)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_BrevoraRtcParallel)->UseManualTime()->Iterations(1)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ApplicationMemory)->UseManualTime()->Iterations(1);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  // Builds the view before the benchmarks start, so that loading the page falls outside them.
  // Initialize comes first to take its own flags out of the arguments.
  view();
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
