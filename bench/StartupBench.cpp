// Start-up of the call screen beside a bare WebKitGTK window of the same size, in the same run:
// from exec to the first frame on screen that shows the page's top bar (read back from the X
// server, so it is the frame a person sees), then the memory of every process of the program
// (PSS, so pages shared between them count once) once it has settled. The bare window shows a
// minimal page (the anchor), and once more the call screen's own files from disk, without the
// shell: the difference between those two is the page's share, the rest the application's.
// Launches alternate between the kinds, round by round, so that all see the same conditions.
// Run under a display: tests/e2e/run-in-session.sh build/plain/bench/startup_bench
// BREVORA_STARTUP_ROUNDS sets the number of launches of each kind (default 15).
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <unordered_set>
#include <vector>

#include "bench/BenchSupport.h"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;
using brevora::bench::descendants;
using brevora::bench::median;
using brevora::bench::procField;

// The top bar of both pages.
constexpr unsigned long kAccent = 0x1f6feb;
// Where the top bar shows once the window is mapped at the screen's corner: a thin column near
// the left edge, tall enough for a title bar above the page.
constexpr int kProbeX = 2;
constexpr int kProbeWidth = 4;
constexpr int kProbeHeight = 160;

class XScreen {
 public:
  XScreen() : display_(XOpenDisplay(nullptr)) {
    if (display_ != nullptr) root_ = DefaultRootWindow(display_);
  }
  ~XScreen() {
    if (display_ != nullptr) XCloseDisplay(display_);
  }
  bool open() const { return display_ != nullptr; }

  // True while the probe column shows the top bar's colour.
  bool showsTopBar() {
    XImage* image =
        XGetImage(display_, root_, kProbeX, 0, kProbeWidth, kProbeHeight, AllPlanes, ZPixmap);
    if (image == nullptr) return false;
    bool found = false;
    for (int y = 0; y < kProbeHeight && !found; ++y) {
      for (int x = 0; x < kProbeWidth && !found; ++x) {
        found = (XGetPixel(image, x, y) & 0xffffff) == kAccent;
      }
    }
    XDestroyImage(image);
    return found;
  }

  // The size of the top-level window that process `pid` owns, if it has one.
  std::optional<std::pair<int, int>> windowSizeOf(pid_t pid) {
    const Atom pidAtom = XInternAtom(display_, "_NET_WM_PID", True);
    if (pidAtom == None) return std::nullopt;
    Window rootReturn = 0;
    Window parent = 0;
    Window* children = nullptr;
    unsigned int count = 0;
    if (XQueryTree(display_, root_, &rootReturn, &parent, &children, &count) == 0) {
      return std::nullopt;
    }
    std::optional<std::pair<int, int>> size;
    for (unsigned int i = 0; i < count && !size; ++i) {
      Atom type = None;
      int format = 0;
      unsigned long items = 0;
      unsigned long after = 0;
      unsigned char* data = nullptr;
      if (XGetWindowProperty(display_, children[i], pidAtom, 0, 1, False, XA_CARDINAL, &type,
                             &format, &items, &after, &data) == Success &&
          data != nullptr) {
        const auto owner = static_cast<pid_t>(*reinterpret_cast<unsigned long*>(data));
        XWindowAttributes attributes;
        if (owner == pid && XGetWindowAttributes(display_, children[i], &attributes) != 0 &&
            attributes.map_state == IsViewable) {
          size = std::make_pair(attributes.width, attributes.height);
        }
      }
      if (data != nullptr) XFree(data);
    }
    if (children != nullptr) XFree(children);
    return size;
  }

 private:
  Display* display_ = nullptr;
  Window root_ = 0;
};

XScreen& screen() {
  static XScreen s;
  return s;
}

struct Memory {
  double pssMiB = 0;
  double uniqueMiB = 0;
  int processes = 0;
};

// The physical pages the processes map, each counted once however many of them map it. PSS
// also divides a page by the processes outside the family that map it (another program's web
// view sharing the libraries), so it moves with whatever else runs on the machine; this does
// not. 0 where the kernel hides frame numbers.
double uniqueMiB(const std::vector<pid_t>& pids) {
  constexpr std::uint64_t kPresent = 1ULL << 63;
  constexpr std::uint64_t kFrame = (1ULL << 55) - 1;
  const auto page = static_cast<std::uint64_t>(sysconf(_SC_PAGESIZE));
  std::unordered_set<std::uint64_t> frames;
  std::vector<std::uint64_t> entries(4096);
  for (pid_t p : pids) {
    const std::string proc = "/proc/" + std::to_string(p);
    const int pagemap = open((proc + "/pagemap").c_str(), O_RDONLY | O_CLOEXEC);
    if (pagemap < 0) continue;
    std::ifstream smaps(proc + "/smaps");
    std::string line;
    unsigned long long start = 0;
    unsigned long long end = 0;
    while (std::getline(smaps, line)) {
      unsigned long long a = 0;
      unsigned long long b = 0;
      if (std::sscanf(line.c_str(), "%llx-%llx ", &a, &b) == 2) {
        start = a;
        end = b;
        continue;
      }
      long rss = 0;
      // Only mappings with resident pages: the engine's huge reservations are mostly empty.
      if (std::sscanf(line.c_str(), "Rss: %ld kB", &rss) != 1 || rss == 0) continue;
      for (std::uint64_t at = start / page; at < end / page; at += entries.size()) {
        const std::uint64_t count = std::min<std::uint64_t>(entries.size(), end / page - at);
        const ssize_t got = pread(pagemap, entries.data(), count * 8, static_cast<off_t>(at * 8));
        if (got <= 0) break;
        for (ssize_t i = 0; i < got / 8; ++i) {
          if ((entries[i] & kPresent) != 0 && (entries[i] & kFrame) != 0) {
            frames.insert(entries[i] & kFrame);
          }
        }
      }
    }
    close(pagemap);
  }
  return static_cast<double>(frames.size() * page) / (1024.0 * 1024.0);
}

Memory memoryOf(pid_t pid, bool unique = false) {
  std::vector<pid_t> pids;
  descendants(pid, pids);
  long pss = 0;
  for (pid_t p : pids) pss += procField("/proc/" + std::to_string(p) + "/smaps_rollup", "Pss:");
  return {static_cast<double>(pss) / 1024.0, unique ? uniqueMiB(pids) : 0,
          static_cast<int>(pids.size())};
}

// The memory once it has settled: a second in which it moved by less than a MiB (or 20 s).
Memory settledMemoryOf(pid_t pid) {
  std::vector<Memory> samples;
  const auto deadline = Clock::now() + std::chrono::seconds(20);
  for (;;) {
    samples.push_back(memoryOf(pid));
    if (samples.size() >= 5) {
      double low = samples.back().pssMiB;
      double high = low;
      for (auto i = samples.size() - 5; i < samples.size(); ++i) {
        low = std::min(low, samples[i].pssMiB);
        high = std::max(high, samples[i].pssMiB);
      }
      if (high - low < 1.0 || Clock::now() > deadline) return memoryOf(pid, true);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
  }
}

struct Launch {
  bool ok = false;
  double firstFrameMs = 0;
  Memory memory;
  std::pair<int, int> windowSize{0, 0};
};

// Stops the program and every process it started; the bench is their subreaper, so orphans
// come back to it and are reaped here.
void stop(pid_t pid) {
  std::vector<pid_t> family;
  descendants(pid, family);
  kill(pid, SIGTERM);
  const auto deadline = Clock::now() + std::chrono::seconds(15);
  for (;;) {
    const pid_t reaped = waitpid(-1, nullptr, WNOHANG);
    if (reaped < 0) return;  // no child left
    if (reaped == 0) {
      if (Clock::now() > deadline) {
        for (pid_t p : family) kill(p, SIGKILL);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
}

Launch launch(const std::vector<std::string>& command) {
  Launch out;
  // The previous window must be gone, or its frame would be taken for this one's.
  const auto clear = Clock::now() + std::chrono::seconds(10);
  while (screen().showsTopBar() && Clock::now() < clear) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  std::vector<char*> argv;
  for (const auto& a : command) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = 0;
  const auto start = Clock::now();
  if (posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return out;
  const auto deadline = start + std::chrono::seconds(30);
  while (!screen().showsTopBar()) {
    if (Clock::now() > deadline) {
      stop(pid);
      return out;
    }
    std::this_thread::sleep_for(std::chrono::microseconds(500));
  }
  out.firstFrameMs = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
  out.windowSize = screen().windowSizeOf(pid).value_or(std::make_pair(0, 0));
  out.memory = settledMemoryOf(pid);
  out.ok = true;
  stop(pid);
  return out;
}

struct Series {
  std::vector<double> firstFrameMs;
  std::vector<double> pssMiB;
  std::vector<double> uniqueMiB;
  int processes = 0;
  int failures = 0;
  void add(const Launch& l) {
    if (!l.ok) {
      ++failures;
      return;
    }
    firstFrameMs.push_back(l.firstFrameMs);
    pssMiB.push_back(l.memory.pssMiB);
    uniqueMiB.push_back(l.memory.uniqueMiB);
    processes = l.memory.processes;
  }
};

struct Measured {
  Series bare;
  Series barePage;  // the bare window showing the call screen's files
  Series callScreen;
  Series callScreenSimulated;
  std::pair<int, int> size{440, 820};
};

Measured measure(int rounds) {
  Measured m;
  const std::string app = BREVORA_APP_PATH;
  // The first launch of each kind makes its data folders and caches; it is not counted. The
  // call screen's also tells the window's size, which the bare window then takes.
  const Launch first = launch({app});
  if (first.windowSize.first > 0) m.size = first.windowSize;
  const std::string width = std::to_string(m.size.first);
  const std::string height = std::to_string(m.size.second);
  const std::vector<std::string> bare = {BREVORA_BARE_WINDOW_PATH, width, height};
  const std::vector<std::string> barePage = {BREVORA_BARE_WINDOW_PATH, width, height,
                                             "file://" BREVORA_WEB_DIR "/index.html"};
  const std::vector<std::string> simulated = {app, "--simulated"};
  launch(bare);
  launch(barePage);
  launch(simulated);
  for (int r = 0; r < rounds; ++r) {
    if (r % 2 == 0) {
      m.bare.add(launch(bare));
      m.barePage.add(launch(barePage));
      m.callScreen.add(launch({app}));
      m.callScreenSimulated.add(launch(simulated));
    } else {
      m.callScreenSimulated.add(launch(simulated));
      m.callScreen.add(launch({app}));
      m.barePage.add(launch(barePage));
      m.bare.add(launch(bare));
    }
  }
  return m;
}

Measured& measured() {
  static Measured m = [] {
    const char* env = std::getenv("BREVORA_STARTUP_ROUNDS");
    const int rounds = env != nullptr ? std::max(1, std::atoi(env)) : 15;
    return measure(rounds);
  }();
  return m;
}

void report(benchmark::State& state, const Series& series) {
  const double frame = median(series.firstFrameMs);
  const double pss = median(series.pssMiB);
  const double unique = median(series.uniqueMiB);
  state.SetIterationTime(frame / 1000.0);
  state.counters["first_frame_ms"] = frame;
  state.counters["pss_MiB"] = pss;
  state.counters["unique_MiB"] = unique;
  state.counters["processes"] = series.processes;
  state.counters["launches"] = static_cast<double>(series.firstFrameMs.size());
  state.counters["failed"] = series.failures;
  const Series& bare = measured().bare;
  if (&series != &bare && !bare.firstFrameMs.empty()) {
    state.counters["frame_ratio_to_bare"] = frame / median(bare.firstFrameMs);
    state.counters["pss_ratio_to_bare"] = pss / median(bare.pssMiB);
    const double bareUnique = median(bare.uniqueMiB);
    if (bareUnique > 0) state.counters["unique_ratio_to_bare"] = unique / bareUnique;
  }
}

void BM_BareWebKitWindowStartup(benchmark::State& state) {
  for (auto _ : state) report(state, measured().bare);
}

void BM_BareWebKitWindowWithCallScreenPageStartup(benchmark::State& state) {
  for (auto _ : state) report(state, measured().barePage);
}

void BM_CallScreenStartup(benchmark::State& state) {
  for (auto _ : state) report(state, measured().callScreen);
}

void BM_CallScreenSimulatedStartup(benchmark::State& state) {
  for (auto _ : state) report(state, measured().callScreenSimulated);
}

BENCHMARK(BM_BareWebKitWindowStartup)
    ->UseManualTime()
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BareWebKitWindowWithCallScreenPageStartup)
    ->UseManualTime()
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CallScreenStartup)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CallScreenSimulatedStartup)
    ->UseManualTime()
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (!screen().open()) {
    std::fprintf(stderr, "startup_bench needs a display: tests/e2e/run-in-session.sh %s\n",
                 argv[0]);
    return 2;
  }
  prctl(PR_SET_CHILD_SUBREAPER, 1);
  const Measured& m = measured();
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  const double bareFrame = median(m.bare.firstFrameMs);
  const double barePss = median(m.bare.pssMiB);
  const double bareUnique = median(m.bare.uniqueMiB);
  const auto ratio = [](double a, double b) { return b > 0 ? a / b : 0; };
  std::printf("window %dx%d; medians of %zu launches each\n", m.size.first, m.size.second,
              m.bare.firstFrameMs.size());
  for (const auto& [name, series] :
       std::map<std::string, const Series*>{{"bare window, call screen's files", &m.barePage},
                                            {"call screen", &m.callScreen},
                                            {"call screen, simulated", &m.callScreenSimulated}}) {
    const double frame = median(series->firstFrameMs);
    const double pss = median(series->pssMiB);
    const double unique = median(series->uniqueMiB);
    std::printf(
        "%s: first frame %.0f ms vs bare %.0f ms = %.2fx (target <= 1.10); PSS %.0f MiB vs "
        "bare %.0f MiB = %.2fx (target <= 1.10); own pages %.0f MiB vs bare %.0f MiB = %.2fx\n",
        name.c_str(), frame, bareFrame, ratio(frame, bareFrame), pss, barePss, ratio(pss, barePss),
        unique, bareUnique, ratio(unique, bareUnique));
  }
  return 0;
}
