// makeRingtoneData against the straightforward loop that synthesises every one of the 105,840
// samples. Both must give the same bytes; the program checks that first and prints the ratio of
// the medians at the end.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <map>
#include <numbers>
#include <string>
#include <vector>

#include "BrevoraRtcPlugin/BrevoraRtcPlugin.h"

#include "bench/BenchSupport.h"

namespace {

using brevora::bench::MedianReporter;

// Works sample by sample in doubles, then writes a 44-byte header and the samples. main compares
// the bytes exactly, so the order of the floating-point steps and the truncating cast are part of
// the result.
std::vector<std::uint8_t> straightforwardRingtone() {
  // 105840 samples at 44100 per second last 2.4 s. The bursts cover 0.03 to 0.37 s and 0.49 to
  // 0.83 s, and the rest stays zero.
  constexpr int count = 105840;
  const double bursts[2][2] = {{0.03, 0.34}, {0.49, 0.34}};
  std::vector<std::int16_t> samples(count, 0);
  for (int i = 0; i < count; ++i) {
    const double t = static_cast<double>(i) / 44100.0;
    double envelope = 0.0;
    for (const auto& burst : bursts) {
      const double local = t - burst[0];
      if (local < 0 || local > burst[1]) continue;
      // The burst rises over 18 ms and falls over 45 ms. At local = 0.009 the attack is 0.5 and
      // the release is capped at 1, so the envelope is 0.5.
      const double attack = std::min(1.0, local / 0.018);
      const double release = std::min(1.0, (burst[1] - local) / 0.045);
      envelope = std::max(envelope, std::min(attack, release));
    }
    const double tone =
        std::sin(2.0 * std::numbers::pi * 440.0 * t) + std::sin(2.0 * std::numbers::pi * 480.0 * t);
    double value = (tone * 0.11) * envelope;
    // Two sines add up to at most 2, so the value stays within 0.22 and this clamp changes nothing
    // with the present constants. It keeps the cast below in range if the gain is raised.
    value = std::max(-1.0, std::min(1.0, value));
    samples[i] = static_cast<std::int16_t>(value * 32767.0);
  }
  const auto dataSize = static_cast<std::uint32_t>(count * 2);
  std::vector<std::uint8_t> out;
  out.reserve(dataSize + 44);
  // Writes the low byte first whatever the host's order: 44100 is 0xAC44 and becomes 44 AC 00 00.
  auto u32 = [&out](std::uint32_t v) {
    for (int s = 0; s < 32; s += 8) out.push_back(static_cast<std::uint8_t>(v >> s));
  };
  auto u16 = [&out](std::uint16_t v) {
    out.push_back(static_cast<std::uint8_t>(v));
    out.push_back(static_cast<std::uint8_t>(v >> 8));
  };
  auto tag = [&out](const char* s) { out.insert(out.end(), s, s + 4); };
  tag("RIFF");
  // The RIFF size leaves out its own tag and size field: 44 - 8 = 36 header bytes plus 211680 of
  // samples.
  u32(dataSize + 36);
  tag("WAVE");
  tag("fmt ");
  u32(16);
  u16(1);
  u16(1);
  u32(44100);
  u32(88200);
  u16(2);
  u16(16);
  tag("data");
  u32(dataSize);
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(samples.data());
  out.insert(out.end(), bytes, bytes + dataSize);
  return out;
}

void BM_MakeRingtoneData(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(brevora::BrevoraRtcPlugin::makeRingtoneData());
}
// main looks the median up by this function's name, so a rename must be made there too.
BENCHMARK(BM_MakeRingtoneData)->Unit(benchmark::kMicrosecond)->Repetitions(9);

void BM_StraightforwardLoop(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(straightforwardRingtone());
}
BENCHMARK(BM_StraightforwardLoop)->Unit(benchmark::kMicrosecond)->Repetitions(9);

}  // namespace

int main(int argc, char** argv) {
  const auto fast = brevora::BrevoraRtcPlugin::makeRingtoneData();
  const auto reference = straightforwardRingtone();
  const bool identical = fast == reference;
  std::printf("identical bytes: %s (%zu and %zu bytes)\n", identical ? "yes" : "NO", fast.size(),
              reference.size());
  if (!identical) return 1;

  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  MedianReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();

  auto fastMedian = reporter.medians.find("BM_MakeRingtoneData");
  auto slowMedian = reporter.medians.find("BM_StraightforwardLoop");
  // A benchmark filter can leave either median out; the ratio is then not printed and the exit
  // code is still 0.
  if (fastMedian != reporter.medians.end() && slowMedian != reporter.medians.end() &&
      fastMedian->second > 0) {
    std::printf("median makeRingtoneData %.1f us, straightforward loop %.1f us: %.2fx faster\n",
                fastMedian->second, slowMedian->second, slowMedian->second / fastMedian->second);
  }
  return 0;
}
