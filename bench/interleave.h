// What the benchmarks share: the size of the last-level cache, for sizes
// that lie beyond it, and comparisons run in turns.
//
// Google Benchmark runs each benchmark's repetitions back to back, so that a
// change in the machine's load falls on one side of a comparison only. Here
// the benchmarks of a comparison take turns instead, A B A B ..., each turn
// one Google Benchmark run, and each is summed up by its median.
#pragma once

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <map>
#include <string>
#include <vector>

namespace bench {

// The bytes of the last-level cache of the processor this runs on: the cache
// of the highest level that cpu0 lists in /sys, else what sysconf says of the
// third level, else 32 MiB.
inline size_t lastLevelCacheBytes() {
  size_t best = 0;
  int bestLevel = 0;
  for (int index = 0; index < 16; ++index) {
    const std::string dir = "/sys/devices/system/cpu/cpu0/cache/index" + std::to_string(index) + "/";
    std::ifstream levelFile(dir + "level"), sizeFile(dir + "size");
    int level = 0;
    std::string size;
    if (!(levelFile >> level) || !(sizeFile >> size) || size.empty()) continue;
    size_t bytes = std::stoul(size);
    const char unit = size.back();
    if (unit == 'K') bytes <<= 10;
    if (unit == 'M') bytes <<= 20;
    if (level > bestLevel || (level == bestLevel && bytes > best)) {
      bestLevel = level;
      best = bytes;
    }
  }
#ifdef _SC_LEVEL3_CACHE_SIZE
  if (best == 0) {
    const long bytes = sysconf(_SC_LEVEL3_CACHE_SIZE);
    if (bytes > 0) best = static_cast<size_t>(bytes);
  }
#endif
  return best != 0 ? best : size_t{32} << 20;
}

// Keeps the time per iteration of every run under the name it was asked
// for (`current`), printing nothing.
class Collector : public benchmark::BenchmarkReporter {
 public:
  std::string current;
  bool ReportContext(const Context &) override { return true; }
  void ReportRuns(const std::vector<Run> &runs) override {
    for (const Run &run : runs) {
      if (run.run_type != Run::RT_Iteration || run.iterations <= 0) continue;
      if (run.error_occurred) failed_.push_back(current);
      else seconds_[current].push_back(run.real_accumulated_time / static_cast<double>(run.iterations));
    }
  }
  const std::vector<double> &samples(const std::string &name) { return seconds_[name]; }
  const std::vector<std::string> &failed() const { return failed_; }

 private:
  std::map<std::string, std::vector<double>> seconds_;
  std::vector<std::string> failed_;
};

inline double median(std::vector<double> values) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  const size_t middle = values.size() / 2;
  return values.size() % 2 ? values[middle] : (values[middle - 1] + values[middle]) / 2;
}

// Runs the registered benchmarks `names` in turns, `rounds` times each (one
// Google Benchmark run a turn), and gives the median seconds per iteration
// of each; a name that failed or never ran is missing.
inline std::map<std::string, double> interleavedMedians(const std::vector<std::string> &names, int rounds) {
  Collector collector;
  for (int round = 0; round < rounds; ++round) {
    for (const std::string &name : names) {
      collector.current = name;
      // The registered name, followed by what Google Benchmark adds to it
      // ("/iterations:1", "/min_time:0.200").
      benchmark::RunSpecifiedBenchmarks(&collector, "^" + name + "(/[a-z_]+:[0-9.]+)*$");
    }
  }
  std::map<std::string, double> medians;
  for (const std::string &name : names) {
    const bool failed = std::find(collector.failed().begin(), collector.failed().end(), name) != collector.failed().end();
    if (!failed && !collector.samples(name).empty()) medians[name] = median(collector.samples(name));
  }
  return medians;
}

}  // namespace bench
