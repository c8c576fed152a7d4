#pragma once
// What the benchmark programs share: the median of a run's values, and a console reporter that
// keeps each benchmark's median real time for the closing ratios.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

namespace brevora::bench {

inline double median(std::vector<double> values) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

// Medians by benchmark: "BM_Name", or "BM_Name/ARGS" for one with arguments; in the unit the
// benchmark reports in.
class MedianReporter final : public benchmark::ConsoleReporter {
 public:
  // Colour only on a terminal, so logs of the run stay readable.
  MedianReporter() : ConsoleReporter(isatty(fileno(stdout)) ? OO_Defaults : OO_None) {}
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& run : runs) {
      if (run.aggregate_name != "median") continue;
      const auto& name = run.run_name;
      medians[name.args.empty() ? name.function_name : name.function_name + "/" + name.args] =
          run.GetAdjustedRealTime();
    }
    ConsoleReporter::ReportRuns(runs);
  }
  std::map<std::string, double> medians;
};

}  // namespace brevora::bench
