// Reading a file four times the size of the last-level cache through
// orxRead, one byte at a time and in 4096-byte pieces, against getc and fread
// from stdio on the same file. Every pass reads the whole file; ours and
// stdio's passes take turns, and the medians and their ratios are printed.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include <ibgp4/streams.h>

#include "interleave.h"

namespace {

size_t kFileSize = 0;  // set in main: four times the last-level cache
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

}  // namespace

int main(int argc, char **argv) {
  const size_t cache = bench::lastLevelCacheBytes();
  kFileSize = 4 * cache;
  makeFile();
  const char *runs = std::getenv("IBGP4_BENCH_RUNS");
  const int rounds = runs && std::atoi(runs) > 0 ? std::atoi(runs) : 7;
  for (auto [name, function] : {std::pair{"GetcByte", GetcByte}, {"OrxReadByte", OrxReadByte},
                                {"Fread4096", Fread4096}, {"OrxRead4096", OrxRead4096}})
    benchmark::RegisterBenchmark(name, function)->Unit(benchmark::kMillisecond)->MinTime(0.2);
  benchmark::Initialize(&argc, argv);
  std::printf("a file of %zu MiB (4 x the %zu MiB last-level cache); medians of %d runs, ours and stdio's in turns\n",
              kFileSize >> 20, cache >> 20, rounds);
  auto compare = [&](const char *ours, const char *theirs, double goal) {
    std::map<std::string, double> medians = bench::interleavedMedians({theirs, ours}, rounds);
    if (!medians.count(ours) || !medians.count(theirs)) {
      std::printf("%-12s / %-10s failed\n", ours, theirs);
      return;
    }
    const double r = medians[ours] / medians[theirs];
    std::printf("%-12s %8.1f ms / %-10s %8.1f ms = %5.2fx  (goal: at most %.1fx) %s\n", ours, medians[ours] * 1e3,
                theirs, medians[theirs] * 1e3, r, goal, r <= goal ? "ok" : "MISSED");
  };
  compare("OrxReadByte", "GetcByte", 3.0);
  compare("OrxRead4096", "Fread4096", 1.2);
  std::remove(gPath.c_str());
  benchmark::Shutdown();
  return 0;
}
