#pragma once
// What the benchmark programs share: the median of a run's values, a console reporter that
// keeps each benchmark's median real time for the closing ratios, and what /proc says of a
// process family.
#include <benchmark/benchmark.h>
#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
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

// Kilobytes of a /proc status or smaps_rollup field ("Pss:", "VmRSS:"); 0 where it is missing.
inline long procField(const std::string& file, const std::string& name) {
  std::ifstream in(file);
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(name, 0) == 0) return std::stol(line.substr(name.size()));
  }
  return 0;
}

// `pid` and every process below it, parents first.
inline void descendants(pid_t pid, std::vector<pid_t>& out) {
  out.push_back(pid);
  const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
  DIR* dir = opendir(tasks.c_str());
  if (dir == nullptr) return;
  std::vector<pid_t> children;
  while (dirent* entry = readdir(dir)) {
    if (entry->d_name[0] == '.') continue;
    std::ifstream in(tasks + "/" + entry->d_name + "/children");
    pid_t child = 0;
    while (in >> child) children.push_back(child);
  }
  closedir(dir);
  for (pid_t child : children) descendants(child, out);
}

}  // namespace brevora::bench
