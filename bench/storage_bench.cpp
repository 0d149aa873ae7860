// Reading streams inside compound documents: cost per byte must stay flat as
// streams grow, for regular sectors (FAT chains) and for the mini-stream
// (MiniFAT chains inside the root's FAT chain), and the cost per stream must
// stay flat as one storage holds more of them. The runs of N and 4N take
// turns, and the medians and their ratio are printed (goal: at most 4.4).
// The sector counts are chosen so that N already lies beyond the last-level
// cache: from there, reading 4N can only cost more by its own work.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <ibgp4/storage.h>

#include "interleave.h"
#include "storage/cfb_builder.h"

namespace {

// The scratch files of the documents, removed at the end.
std::vector<std::string> &ScratchFiles() {
  static std::vector<std::string> files;
  return files;
}

std::string ScratchFile() {
  char name[] = "/tmp/ibgp4-storage-bench-XXXXXX";
  const int fd = mkstemp(name);
  if (fd < 0) std::abort();
  close(fd);
  ScratchFiles().push_back(name);
  return name;
}

// A document built once per shape (by `build`, the first time the shape is
// asked for) and kept in a scratch file.
template <typename Build>
const std::string &Document(const std::string &key, Build build) {
  static std::map<std::string, std::string> paths;
  auto found = paths.find(key);
  if (found != paths.end()) return found->second;
  const std::vector<uint8_t> bytes = build();
  const std::string name = ScratchFile();
  FILE *file = std::fopen(name.c_str(), "wb");
  if (!file || std::fwrite(bytes.data(), 1, bytes.size(), file) != bytes.size() || std::fclose(file) != 0) std::abort();
  return paths[key] = name;
}

// The streams of one document, opened once; each iteration reads them all
// from their start.
class OpenStreams {
 public:
  OpenStreams(const std::string &path, const std::vector<std::string> &names) {
    file_ = orxOpen(path.c_str(), nullptr, 0);
    root_ = orxOpenStorage(file_, "");
    for (const std::string &name : names) streams_.push_back(orxOpenStream(root_, name.c_str()));
  }
  ~OpenStreams() {
    for (void *s : streams_) orxCloseStream(s);
    orxCloseStorage(root_);
    orxClose(file_);
  }
  int64_t ReadAll() {
    int64_t total = 0;
    for (void *s : streams_) {
      orxSeek(s, 0, 0);
      for (int32_t got; (got = orxRead(s, buffer_, sizeof buffer_)) > 0;) total += got;
    }
    return total;
  }

 private:
  void *file_ = nullptr;
  void *root_ = nullptr;
  std::vector<void *> streams_;
  char buffer_[4096];
};

std::string FlatName(size_t i) {
  char name[32];
  std::snprintf(name, sizeof name, "s%05zu", i);
  return name;
}

// One stream of `sectors` regular sectors.
void BM_FatStream(benchmark::State &state) {
  const size_t bytes = static_cast<size_t>(state.range(0)) * 512;
  const std::string &path = Document("fat" + std::to_string(bytes), [&] {
    cfbtest::Builder b;
    b.Stream(0, "data", cfbtest::Pattern(bytes));
    return b.Build();
  });
  OpenStreams streams(path, {"data"});
  for (auto _ : state) benchmark::DoNotOptimize(streams.ReadAll());
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(bytes));
}

// Opens the document and each of `names` in turn, reads the stream whole and
// closes it, as a reader of every stream does; the bytes read.
int64_t ReadEveryStream(const std::string &path, const std::vector<std::string> &names) {
  char buffer[4096];
  void *file = orxOpen(path.c_str(), nullptr, 0);
  void *root = orxOpenStorage(file, "");
  int64_t total = 0;
  for (const std::string &name : names) {
    void *stream = orxOpenStream(root, name.c_str());
    for (int32_t got; (got = orxRead(stream, buffer, sizeof buffer)) > 0;) total += got;
    orxCloseStream(stream);
  }
  orxCloseStorage(root);
  orxClose(file);
  return total;
}

// Streams of 4032 bytes (63 mini sectors each) filling `sectors` mini sectors
// of the mini-stream, read in the order they lie in it, one open at a time
// (every open stream holds a window of its own: held open together, the
// windows of 4N streams would outgrow what N's do, whatever the reading).
void BM_MiniStream(benchmark::State &state) {
  const size_t count = static_cast<size_t>(state.range(0)) / 63;
  std::vector<std::string> names;
  for (size_t i = 0; i < count; ++i) names.push_back("s" + std::to_string(i));
  const std::string &path = Document("mini" + std::to_string(count), [&] {
    cfbtest::Builder b;
    for (size_t i = 0; i < count; ++i) b.Stream(0, names[i], cfbtest::Pattern(4032, static_cast<uint32_t>(i)));
    return b.Build();
  });
  for (auto _ : state) benchmark::DoNotOptimize(ReadEveryStream(path, names));
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(count * 4032));
}

// A storage of `count` small streams named s00000, s00001, ..., written by the
// library's own writer, which links ascending names into one chain of right
// siblings: the deepest tree a storage of that many children can have.
const std::string &FlatDocument(size_t count) {
  static std::map<size_t, std::string> paths;
  auto found = paths.find(count);
  if (found != paths.end()) return found->second;
  const std::string name = ScratchFile();
  void *file = orxOpen(name.c_str(), nullptr, ORX_MODE_CREATE | ORX_MODE_WRITE);
  void *root = orxCreateStorage(file, nullptr, "Root Entry");
  if (!root) std::abort();
  for (size_t i = 0; i < count; ++i) {
    const std::vector<uint8_t> data = cfbtest::Pattern(64 + i % 512, static_cast<uint32_t>(i));
    void *stream = orxCreateStream(root, FlatName(i).c_str());
    if (!stream || orxWrite(stream, data.data(), static_cast<int32_t>(data.size())) != static_cast<int32_t>(data.size())) {
      std::abort();
    }
    orxCloseStream(stream);
  }
  if (orxCloseStorage(root) != 0 || orxClose(file) != 0) std::abort();
  return paths[count] = name;
}

// Opens every stream of one flat storage by name, reads it and closes it:
// each open searches the storage's children.
void BM_FlatStorage(benchmark::State &state) {
  const size_t count = static_cast<size_t>(state.range(0));
  const std::string &path = FlatDocument(count);
  std::vector<std::string> names;
  for (size_t i = 0; i < count; ++i) names.push_back(FlatName(i));
  for (auto _ : state) benchmark::DoNotOptimize(ReadEveryStream(path, names));
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(count));
}
// Registers `function` for n and 4n, runs the two in turns and prints the
// medians and their ratio.
void Compare(const char *name, void (*function)(benchmark::State &), int64_t n, const char *unit, int rounds) {
  const std::string small = std::string(name) + "/" + std::to_string(n), large = std::string(name) + "/" + std::to_string(4 * n);
  static std::set<std::string> registered;
  for (int64_t count : {n, 4 * n}) {
    const std::string full = std::string(name) + "/" + std::to_string(count);
    if (registered.insert(full).second) benchmark::RegisterBenchmark(name, function)->Arg(count)->MinTime(0.2);
  }
  std::map<std::string, double> medians = bench::interleavedMedians({small, large}, rounds);
  if (!medians.count(small) || !medians.count(large)) {
    std::printf("%s: failed\n", name);
    return;
  }
  const double ratio = medians[large] / medians[small];
  std::printf("%s: median %.3f ms for %lld %s, %.3f ms for %lld: ratio %.2f (goal <= 4.4) %s\n", name,
              medians[small] * 1e3, static_cast<long long>(n), unit, medians[large] * 1e3,
              static_cast<long long>(4 * n), ratio, ratio <= 4.4 ? "ok" : "MISSED");
}

}  // namespace

int main(int argc, char **argv) {
  benchmark::Initialize(&argc, argv);
  const size_t cache = bench::lastLevelCacheBytes();
  const char *runs = std::getenv("IBGP4_BENCH_RUNS");
  const int rounds = runs && std::atoi(runs) > 0 ? std::atoi(runs) : 7;
  // N: twice the cache in regular sectors of 512 bytes, or in mini sectors of
  // 64 bytes (whole streams of 63 of them).
  const int64_t sectors = static_cast<int64_t>(2 * cache / 512);
  const int64_t miniSectors = static_cast<int64_t>(2 * cache / 64 / 63 * 63);
  std::printf("last-level cache %zu MiB; medians of %d runs, N and 4N in turns\n", cache >> 20, rounds);
  Compare("BM_FatStream", BM_FatStream, sectors, "sectors", rounds);
  Compare("BM_MiniStream", BM_MiniStream, miniSectors, "sectors", rounds);
  // The cost per stream of one storage, from 2000 to 32000 names.
  Compare("BM_FlatStorage", BM_FlatStorage, 2000, "streams", rounds);
  Compare("BM_FlatStorage", BM_FlatStorage, 8000, "streams", rounds);
  for (const std::string &file : ScratchFiles()) std::remove(file.c_str());
  benchmark::Shutdown();
  return 0;
}
