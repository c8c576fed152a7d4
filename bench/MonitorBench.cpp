// What an incoming push costs the monitor: deriving the call UUID, and the mapping write, in
// memory against the SQLite file (WAL, synchronous=FULL: one fsync'd commit per write).
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <string>

#include "BrevoraRtcPlugin/CallMonitor.h"
#include "platform/KeyValueStore.h"
#include "platform/linux/SqliteKeyValueStore.h"

namespace {

namespace fs = std::filesystem;

void BM_StableUuid(benchmark::State& state) {
  std::string callId = "server-call-0123456789";
  for (auto _ : state) benchmark::DoNotOptimize(brevora::CallMonitor::stableUUID(callId));
}
BENCHMARK(BM_StableUuid);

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
BENCHMARK(BM_MappingWrite_InMemory);

void BM_MappingWrite_Sqlite(benchmark::State& state) {
  std::string pattern = (fs::temp_directory_path() / "brevora-bench-XXXXXX").string();
  if (!mkdtemp(pattern.data())) {
    state.SkipWithError("mkdtemp failed");
    return;
  }
  {
    std::string error;
    auto store = platform::linux_sqlite::SqliteKeyValueStore::open(fs::path(pattern) / "s", error);
    if (!store) {
      state.SkipWithError(error.c_str());
    } else {
      writeMappings(state, *store);
    }
  }
  std::error_code ec;
  fs::remove_all(pattern, ec);
}
BENCHMARK(BM_MappingWrite_Sqlite);

}  // namespace

BENCHMARK_MAIN();
