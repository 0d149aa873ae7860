// Reading a 64 MiB file through orxRead, one byte at a time and in 4096-byte
// pieces, against getc and fread from stdio on the same file. Every pass reads
// the whole file; the ratios to stdio are printed at the end.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include <ibgp4/streams.h>

namespace {

// 67,108,864 bytes. Keep it a multiple of the 1 MiB chunk in makeFile, which writes whole chunks
// only; otherwise the file is longer than this and check reports every pass.
constexpr size_t kFileSize = 64u << 20;
// Set by makeFile before any benchmark runs; each pass opens the file by this name, and main
// removes it at the end.
std::string gPath;

void makeFile() {
  char templ[] = "/tmp/ibgp4-bench-XXXXXX";
  const int fd = mkstemp(templ);
  if (fd < 0) std::abort();
  gPath = templ;
  std::vector<unsigned char> chunk(1 << 20);
  uint32_t x = 12345;
  for (size_t done = 0; done < kFileSize; done += chunk.size()) {
    // A linear congruential generator with a fixed seed, so every run reads the same contents. The
    // multiplication wraps modulo 2^32, and the top byte is taken because the low bits repeat
    // after short periods. The first byte comes out as 211.
    for (auto &b : chunk) b = static_cast<unsigned char>((x = x * 1103515245 + 12345) >> 24);
    if (write(fd, chunk.data(), chunk.size()) != static_cast<ssize_t>(chunk.size())) std::abort();
  }
  close(fd);
}

// Catches a loop that ended early, since the readers stop on an error just as at the end of the
// file. Using the sum keeps the compiler from dropping the work on the bytes.
void check(benchmark::State &state, size_t total, uint32_t sum) {
  if (total != kFileSize) state.SkipWithError("short read");
  benchmark::DoNotOptimize(sum);
}

void finish(benchmark::State &state) {
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(kFileSize));
}

void OrxReadByte(benchmark::State &state) {
  for (auto _ : state) {
    // Opening and closing are timed too, here as in the stdio benchmarks, so the ratios compare
    // like with like.
    void *s = orxOpen(gPath.c_str(), nullptr, ORX_MODE_READ);
    unsigned char c;
    size_t total = 0;
    uint32_t sum = 0;
    while (orxRead(s, &c, 1) == 1) {
      sum += c;
      ++total;
    }
    orxClose(s);
    check(state, total, sum);
  }
  finish(state);
}

void GetcByte(benchmark::State &state) {
  for (auto _ : state) {
    FILE *f = std::fopen(gPath.c_str(), "rb");
    size_t total = 0;
    uint32_t sum = 0;
    // An int, so that a byte of 0xFF stays distinct from EOF; the random data contains many.
    int c;
    while ((c = std::getc(f)) != EOF) {
      sum += static_cast<uint32_t>(c);
      ++total;
    }
    std::fclose(f);
    check(state, total, sum);
  }
  finish(state);
}

void OrxRead4096(benchmark::State &state) {
  std::vector<unsigned char> piece(4096);
  for (auto _ : state) {
    void *s = orxOpen(gPath.c_str(), nullptr, ORX_MODE_READ);
    size_t total = 0;
    uint32_t sum = 0;
    int32_t n;
    while ((n = orxRead(s, piece.data(), 4096)) > 0) {
      // One byte per piece is enough to use the data; summing all 4096 would add the same cost to
      // both sides and blur the ratio.
      sum += piece[0];
      total += static_cast<size_t>(n);
    }
    orxClose(s);
    check(state, total, sum);
  }
  finish(state);
}

void Fread4096(benchmark::State &state) {
  std::vector<unsigned char> piece(4096);
  for (auto _ : state) {
    FILE *f = std::fopen(gPath.c_str(), "rb");
    size_t total = 0;
    uint32_t sum = 0;
    size_t n;
    while ((n = std::fread(piece.data(), 1, 4096, f)) > 0) {
      sum += piece[0];
      total += n;
    }
    std::fclose(f);
    check(state, total, sum);
  }
  finish(state);
}

// Console output as usual, and the mean time of each benchmark for the ratios.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  std::map<std::string, double> seconds;
  void ReportRuns(const std::vector<Run> &runs) override {
    for (const Run &run : runs) {
      // Aggregates are skipped. If repetitions are requested, each one overwrites the last, so the
      // final repetition counts.
      if (run.run_type == Run::RT_Iteration && run.iterations > 0) {
        // Accumulated time over iterations: 0.6 s for 20 passes stores 0.03, in seconds whatever
        // unit the console shows.
        seconds[run.run_name.function_name] = run.real_accumulated_time / static_cast<double>(run.iterations);
      }
    }
    ConsoleReporter::ReportRuns(runs);
  }
};

}  // namespace

int main(int argc, char **argv) {
  makeFile();
  benchmark::RegisterBenchmark("GetcByte", GetcByte)->Unit(benchmark::kMillisecond)->MinTime(1.0);
  benchmark::RegisterBenchmark("OrxReadByte", OrxReadByte)->Unit(benchmark::kMillisecond)->MinTime(1.0);
  benchmark::RegisterBenchmark("Fread4096", Fread4096)->Unit(benchmark::kMillisecond)->MinTime(1.0);
  benchmark::RegisterBenchmark("OrxRead4096", OrxRead4096)->Unit(benchmark::kMillisecond)->MinTime(1.0);
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  std::remove(gPath.c_str());

  auto ratio = [&](const char *ours, const char *theirs, double goal) {
    // Prints nothing when a filter has left out either benchmark.
    if (!reporter.seconds.count(ours) || !reporter.seconds.count(theirs)) return;
    // Time over time, so lower is better: 0.30 s against 0.12 s gives 2.5, within a goal of 3.0.
    const double r = reporter.seconds[ours] / reporter.seconds[theirs];
    std::printf("%-12s / %-10s %5.2fx  (goal: at most %.1fx) %s\n", ours, theirs, r, goal,
                r <= goal ? "ok" : "MISSED");
  };
  ratio("OrxReadByte", "GetcByte", 3.0);
  ratio("OrxRead4096", "Fread4096", 1.2);
  benchmark::Shutdown();
  return 0;
}
