// Reading streams inside compound documents: cost per byte must stay flat as
// streams grow, for regular sectors (FAT chains) and for the mini-stream
// (MiniFAT chains inside the root's FAT chain), and the cost per stream must
// stay flat as one storage holds more of them. bench/run storage compares the
// times of N and 4N sectors, and of N and 4N streams.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include <ibgp4/storage.h>

#include "storage/cfb_builder.h"

namespace {

// A document built once per shape and kept in a scratch file.
const std::string &Document(const std::string &key, const std::vector<uint8_t> &bytes) {
  static std::map<std::string, std::string> paths;
  auto found = paths.find(key);
  if (found != paths.end()) return found->second;
  char name[] = "/tmp/ibgp4-storage-bench-XXXXXX";
  const int fd = mkstemp(name);
  if (fd < 0 || write(fd, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size())) std::abort();
  close(fd);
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

// One stream of `sectors` regular sectors (8 and 32 MiB: both beyond the
// caches, so that only the reading itself grows).
void BM_FatStream(benchmark::State &state) {
  const size_t bytes = static_cast<size_t>(state.range(0)) * 512;
  cfbtest::Builder b;
  b.Stream(0, "data", cfbtest::Pattern(bytes));
  const std::string &path = Document("fat" + std::to_string(bytes), b.Build());
  OpenStreams streams(path, {"data"});
  for (auto _ : state) benchmark::DoNotOptimize(streams.ReadAll());
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(bytes));
}
BENCHMARK(BM_FatStream)->Arg(16384)->Arg(65536)->Unit(benchmark::kMillisecond)->Repetitions(7)->ReportAggregatesOnly(true);

// Streams of 4032 bytes (63 mini sectors each) filling `sectors` mini sectors
// of the mini-stream, read in the order they lie in it.
void BM_MiniStream(benchmark::State &state) {
  const size_t count = static_cast<size_t>(state.range(0)) / 63;
  cfbtest::Builder b;
  std::vector<std::string> names;
  for (size_t i = 0; i < count; ++i) {
    names.push_back("s" + std::to_string(i));
    b.Stream(0, names.back(), cfbtest::Pattern(4032, static_cast<uint32_t>(i)));
  }
  const std::string &path = Document("mini" + std::to_string(count), b.Build());
  OpenStreams streams(path, names);
  for (auto _ : state) benchmark::DoNotOptimize(streams.ReadAll());
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(count * 4032));
}
BENCHMARK(BM_MiniStream)->Arg(4096)->Arg(16384)->Unit(benchmark::kMillisecond)->Repetitions(7)->ReportAggregatesOnly(true);

// A storage of `count` small streams named s00000, s00001, ..., written by the
// library's own writer, which links ascending names into one chain of right
// siblings: the deepest tree a storage of that many children can have.
const std::string &FlatDocument(size_t count) {
  static std::map<size_t, std::string> paths;
  auto found = paths.find(count);
  if (found != paths.end()) return found->second;
  char name[] = "/tmp/ibgp4-storage-bench-XXXXXX";
  const int fd = mkstemp(name);
  if (fd < 0) std::abort();
  close(fd);
  void *file = orxOpen(name, nullptr, ORX_MODE_CREATE | ORX_MODE_WRITE);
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
  char buffer[4096];
  for (auto _ : state) {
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
    benchmark::DoNotOptimize(total);
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(count));
}
BENCHMARK(BM_FlatStorage)->Arg(2000)->Arg(8000)->Arg(32000)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(true);

}  // namespace

BENCHMARK_MAIN();
