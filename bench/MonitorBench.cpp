// What an incoming push costs the monitor: deriving the call UUID, the mapping write and the
// monitoring flag's read, in memory against the SQLite file (WAL, synchronous=FULL: one fsync'd
// commit per write; every read asks the file, so another process's change is seen).
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "BrevoraRtcPlugin/CallMonitor.h"
#include "bench/BenchSupport.h"
#include "platform/KeyValueStore.h"
#include "platform/linux/SqliteKeyValueStore.h"

namespace {

namespace fs = std::filesystem;

const std::string kMonitoring = "brevora.ios.pushMonitoringEnabled";

void BM_StableUuid(benchmark::State& state) {
  std::string callId = "server-call-0123456789";
  for (auto _ : state) benchmark::DoNotOptimize(brevora::CallMonitor::stableUUID(callId));
}
BENCHMARK(BM_StableUuid)->Repetitions(5);

// A store file in a folder of its own, removed afterwards.
class BenchStore {
 public:
  explicit BenchStore(benchmark::State& state) {
    if (!mkdtemp(folder_.data())) {
      state.SkipWithError("mkdtemp failed");
      return;
    }
    std::string error;
    store_ = platform::linux_sqlite::SqliteKeyValueStore::open(fs::path(folder_) / "s", error);
    if (!store_) state.SkipWithError(error.c_str());
  }
  ~BenchStore() {
    store_.reset();
    std::error_code ec;
    fs::remove_all(folder_, ec);
  }
  platform::KeyValueStore* get() { return store_.get(); }

 private:
  std::string folder_ = (fs::temp_directory_path() / "brevora-bench-XXXXXX").string();
  std::unique_ptr<platform::linux_sqlite::SqliteKeyValueStore> store_;
};

void writeMappings(benchmark::State& state, platform::KeyValueStore& store) {
  long n = 0;
  for (auto _ : state) {
    auto id = "call-" + std::to_string(n++);
    store.setString("brevora.callkit.callId." + brevora::CallMonitor::stableUUID(id).uuidString(),
                    id);
  }
}

void BM_MappingWrite_InMemory(benchmark::State& state) {
  platform::InMemoryKeyValueStore store;
  writeMappings(state, store);
}
BENCHMARK(BM_MappingWrite_InMemory)->Repetitions(5);

void BM_MappingWrite_Sqlite(benchmark::State& state) {
  BenchStore store(state);
  if (store.get()) writeMappings(state, *store.get());
}
BENCHMARK(BM_MappingWrite_Sqlite)->Repetitions(5);

// The flag as getCallMonitorState and each push's completion read it, after this process set it.
void readFlag(benchmark::State& state, platform::KeyValueStore& store) {
  store.setBool(kMonitoring, true);
  for (auto _ : state) benchmark::DoNotOptimize(store.boolForKey(kMonitoring));
}

void BM_FlagRead_InMemory(benchmark::State& state) {
  platform::InMemoryKeyValueStore store;
  readFlag(state, store);
}
BENCHMARK(BM_FlagRead_InMemory)->Repetitions(5);

void BM_FlagRead_Sqlite(benchmark::State& state) {
  BenchStore store(state);
  if (store.get()) readFlag(state, *store.get());
}
BENCHMARK(BM_FlagRead_Sqlite)->Repetitions(5);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  brevora::bench::MedianReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();

  const auto& m = reporter.medians;
  auto ratio = [&](const char* what, const char* name, const char* anchor) {
    auto a = m.find(name);
    auto b = m.find(anchor);
    if (a == m.end() || b == m.end() || b->second <= 0) return;
    std::printf("%s: median %s %.0f ns, %s %.0f ns: %.3gx\n", what, name, a->second, anchor,
                b->second, a->second / b->second);
  };
  ratio("flag read in the file against memory", "BM_FlagRead_Sqlite", "BM_FlagRead_InMemory");
  ratio("flag read against a mapping write, both in the file", "BM_FlagRead_Sqlite",
        "BM_MappingWrite_Sqlite");
  ratio("mapping write in the file against memory", "BM_MappingWrite_Sqlite",
        "BM_MappingWrite_InMemory");
  return 0;
}
