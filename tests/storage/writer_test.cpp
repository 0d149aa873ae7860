// Creating documents: round trips through the reader and through an
// independent parser, the sibling-tree order, the names that are refused,
// positioning inside created streams, closing the root with streams still
// open, and failures of the file stream.
#include "storage/storage.h"
#include "storage/helpers.h"
#include "storage/writer_support.h"
#include "support/child_exit.h"

#include <sys/resource.h>
#include <sys/wait.h>

#include <algorithm>

namespace writertest {
namespace {

std::vector<uint8_t> ReadBack(void *storage, const char *name, bool *found) {
  void *s = orxOpenStream(storage, name);
  *found = s != nullptr;
  std::vector<uint8_t> out;
  if (!s) return out;
  uint8_t buffer[1500];
  for (int32_t got; (got = orxRead(s, buffer, sizeof buffer)) > 0;) out.insert(out.end(), buffer, buffer + got);
  orxCloseStream(s);
  return out;
}

TEST(Writer, TreeRoundTripsThroughTheReaderAndAParser) {
  WrittenDocument doc;
  std::map<std::string, std::vector<uint8_t>> expected;
  void *docs = orxCreateStorage(doc.stream(), doc.root(), "Docs");
  void *deep = orxCreateStorage(doc.stream(), docs, "Deep");
  ASSERT_NE(docs, nullptr);
  ASSERT_NE(deep, nullptr);
  // Two streams written alternately, so that their sectors interleave with
  // each other and with the mini-stream.
  void *a = orxCreateStream(docs, "Interleaved A");
  void *b = orxCreateStream(deep, "Interleaved B");
  const std::vector<uint8_t> dataA = Pattern(70000, 11), dataB = Pattern(9999, 12);
  for (size_t i = 0; i < 10; ++i) {
    ASSERT_EQ(orxWrite(a, &dataA[i * 7000], 7000), 7000);
    const size_t n = std::min<size_t>(1000, dataB.size() - i * 1000);
    ASSERT_EQ(orxWrite(b, &dataB[i * 1000], static_cast<int32_t>(n)), static_cast<int32_t>(n));
    if (i == 4) doc.AddStream(doc.root(), "small", expected["small"] = Pattern(333, 13));
  }
  orxCloseStream(a);
  orxCloseStream(b);
  expected["Docs/Interleaved A"] = dataA;
  expected["Docs/Deep/Interleaved B"] = dataB;
  doc.AddStream(docs, "empty", expected["Docs/empty"] = {});
  doc.AddStream(deep, "4095", expected["Docs/Deep/4095"] = Pattern(4095, 14));
  doc.AddStream(deep, "4096", expected["Docs/Deep/4096"] = Pattern(4096, 15));
  doc.AddStream(doc.root(), "tiny", expected["tiny"] = Pattern(1, 16));
  EXPECT_EQ(orxCloseStorage(deep), 0);
  EXPECT_EQ(orxCloseStorage(docs), 0);
  int32_t result = -1;
  const std::vector<uint8_t> bytes = doc.Finish(&result);
  ASSERT_EQ(result, 0);

  // The independent parser.
  ParsedDocument parsed(bytes);
  ASSERT_TRUE(parsed.valid);
  const std::map<std::string, uint32_t> paths = parsed.Paths();
  EXPECT_EQ(paths.size(), expected.size() + 2);  // and the two storages
  for (const auto &e : expected) {
    ASSERT_TRUE(paths.count(e.first)) << e.first;
    EXPECT_TRUE(parsed.Data(paths.at(e.first)) == e.second) << e.first;
  }
  EXPECT_EQ(parsed.entries[paths.at("Docs")].type, 1);

  // The library's own reader.
  void *file = orxOpen(doc.path().c_str(), nullptr, 0);
  void *root = orxOpenStorage(file, "Root Entry");
  ASSERT_NE(root, nullptr);
  void *docsRead = orxOpenStorage(root, "docs");  // names match case-blind
  ASSERT_NE(docsRead, nullptr);
  void *deepRead = orxOpenStorage(docsRead, "Deep");
  ASSERT_NE(deepRead, nullptr);
  bool found = false;
  EXPECT_TRUE(ReadBack(root, "small", &found) == expected["small"]);
  EXPECT_TRUE(ReadBack(root, "tiny", &found) == expected["tiny"]);
  EXPECT_TRUE(ReadBack(docsRead, "Interleaved A", &found) == dataA);
  EXPECT_TRUE(ReadBack(docsRead, "empty", &found).empty() && found);
  EXPECT_TRUE(ReadBack(deepRead, "Interleaved B", &found) == dataB);
  EXPECT_TRUE(ReadBack(deepRead, "4095", &found) == expected["Docs/Deep/4095"]);
  EXPECT_TRUE(ReadBack(deepRead, "4096", &found) == expected["Docs/Deep/4096"]);
  orxCloseStorage(deepRead);
  orxCloseStorage(docsRead);
  orxCloseStorage(root);
  orxClose(file);
}

// Children of the root, in the order they were created, and the sibling
// tree that results: for each entry (creation order, 1 = first child),
// its left and right links.
struct TreeCase {
  const char *what;
  std::vector<std::string> names;
  uint32_t child;
  std::vector<std::pair<uint32_t, uint32_t>> links;  // left, right of entries 1..n
};

class WriterTree : public ::testing::TestWithParam<TreeCase> {};

TEST_P(WriterTree, Links) {
  const TreeCase &c = GetParam();
  WrittenDocument doc;
  for (const std::string &name : c.names) doc.AddStream(doc.root(), name.c_str(), {});
  ParsedDocument parsed(doc.Finish());
  ASSERT_TRUE(parsed.valid);
  EXPECT_EQ(parsed.entries[0].child, c.child);
  for (size_t i = 0; i < c.links.size(); ++i) {
    EXPECT_EQ(parsed.entries[i + 1].left, c.links[i].first) << c.names[i];
    EXPECT_EQ(parsed.entries[i + 1].right, c.links[i].second) << c.names[i];
  }
}

INSTANTIATE_TEST_SUITE_P(
    Order, WriterTree,
    ::testing::Values(
        TreeCase{"shortFirst", {"a", "bb"}, 1, {{kFree, 2}, {kFree, kFree}}},
        TreeCase{"longFirst", {"bb", "a"}, 1, {{2, kFree}, {kFree, kFree}}},
        // Case-sensitive order: upper case has the smaller byte value, so
        // "B" sorts before "a".
        TreeCase{"caseSensitive", {"a", "B"}, 1, {{2, kFree}, {kFree, kFree}}},
        // Signed bytes: a byte above 0x7F sorts before ASCII.
        TreeCase{"signedBytes", {"m", "\xE9", "z"}, 1, {{2, 3}, {kFree, kFree}, {kFree, kFree}}},
        TreeCase{"deeper", {"m", "c", "x", "e", "mm"}, 1,
                 {{2, 3}, {kFree, 4}, {kFree, 5}, {kFree, kFree}, {kFree, kFree}}}),
    [](const auto &info) { return std::string(info.param.what); });

TEST(Writer, RootMustBeNamedRootEntry) {
  const std::string path = ScratchPath("root");
  void *file = orxOpen(path.c_str(), nullptr, 0x1001);
  for (const char *name : {"root entry", "Root", "", "Root Entry "}) {
    EXPECT_EQ(orxCreateStorage(file, nullptr, name), nullptr) << name;
  }
  EXPECT_EQ(orxCreateStorage(file, nullptr, nullptr), nullptr);
  EXPECT_EQ(orxSeek(file, 0, 1), 0);  // nothing was written
  orxClose(file);
  unlink(path.c_str());
}

TEST(Writer, NamesAreRefusedWhenTooLongOrTakenBySibling) {
  WrittenDocument doc;
  const std::string name31(31, 'n'), name32(32, 'n');
  void *sub = orxCreateStorage(doc.stream(), doc.root(), "Sub");
  ASSERT_NE(sub, nullptr);
  EXPECT_EQ(orxCreateStream(doc.root(), name32.c_str()), nullptr);
  EXPECT_EQ(orxCreateStorage(doc.stream(), doc.root(), name32.c_str()), nullptr);
  doc.AddStream(doc.root(), name31.c_str(), Pattern(5));
  // The same name as a sibling, whatever the kinds of entry, also when it
  // differs only in case: readers find entries case-blind.
  for (const char *taken : {"Sub", "SUB", "sub", "sUb"}) {
    EXPECT_EQ(orxCreateStream(doc.root(), taken), nullptr) << taken;
    EXPECT_EQ(orxCreateStorage(doc.stream(), doc.root(), taken), nullptr) << taken;
  }
  EXPECT_EQ(orxCreateStream(doc.root(), name31.c_str()), nullptr);
  EXPECT_EQ(orxCreateStream(doc.root(), std::string(31, 'N').c_str()), nullptr);
  // The same name in another storage is another name. Latin-1 letters are
  // compared case-blind too, as other readers of the format compare them
  // (olefile refuses such twins); signs and letters whose capital is not in
  // Latin-1 are their own.
  doc.AddStream(sub, "Sub", Pattern(6));
  EXPECT_EQ(orxCreateStream(sub, "sub"), nullptr);
  doc.AddStream(doc.root(), "\xE9t\xE9", Pattern(7));
  for (const char *twin : {"\xC9t\xC9", "\xE9T\xC9", "\xC9T\xE9"}) {
    EXPECT_EQ(orxCreateStream(doc.root(), twin), nullptr) << twin;
    EXPECT_EQ(orxCreateStorage(doc.stream(), doc.root(), twin), nullptr) << twin;
  }
  doc.AddStream(doc.root(), "\xF7\xFF", Pattern(8));
  doc.AddStream(doc.root(), "\xD7\xDF", Pattern(8));
  EXPECT_EQ(orxCloseStorage(sub), 0);
  ParsedDocument parsed(doc.Finish());
  ASSERT_TRUE(parsed.valid);
  // Refused names left no entries behind: root, Sub, the 31-character
  // stream, Sub/Sub, the accented name and the two of signs, then padding.
  ASSERT_EQ(parsed.entries.size(), 8u);
  EXPECT_EQ(parsed.entries[4].name, "\xE9t\xE9");
  EXPECT_EQ(parsed.entries[5].name, "\xF7\xFF");
  EXPECT_EQ(parsed.entries[6].name, "\xD7\xDF");
  EXPECT_EQ(parsed.entries[7].nameLength, 0);
  EXPECT_EQ(parsed.entries[2].name, name31);
  EXPECT_EQ(parsed.entries[2].nameLength, 64);
  const std::map<std::string, uint32_t> paths = parsed.Paths();
  EXPECT_EQ(paths.size(), 6u);
  EXPECT_TRUE(parsed.Data(paths.at("Sub/Sub")) == Pattern(6));
}

TEST(Writer, HandlesThatAreNotCreatedStoragesAreRefused) {
  WrittenDocument doc;
  void *other = orxOpen(doc.path().c_str(), nullptr, 0);
  // A sub-storage must be made on the document's own stream.
  EXPECT_EQ(orxCreateStorage(other, doc.root(), "Sub"), nullptr);
  // A plain stream, or a created stream, is not a storage.
  EXPECT_EQ(orxCreateStream(doc.stream(), "x"), nullptr);
  void *s = orxCreateStream(doc.root(), "x");
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(orxCreateStream(s, "y"), nullptr);
  EXPECT_EQ(orxCreateStorage(doc.stream(), s, "y"), nullptr);
  // A created storage cannot be read from, nor its streams read back.
  EXPECT_EQ(orxOpenStream(doc.root(), "x"), nullptr);
  uint8_t byte = 1;
  EXPECT_EQ(orxWrite(s, &byte, 1), 1);
  EXPECT_EQ(orxSeek(s, 0, 0), 0);
  EXPECT_EQ(orxRead(s, &byte, 1), 0);
  orxCloseStream(s);
  orxClose(other);
  // A root cannot be made on a storage's block.
  EXPECT_EQ(orxCreateStorage(doc.root(), nullptr, "Root Entry"), nullptr);
}

TEST(Writer, DirectoryTableGrowsByFourRecords) {
  WrittenDocument doc;
  const OrxStream *root = static_cast<const OrxStream *>(GlobalLock(doc.root()));
  auto records = [&] {
    return GlobalSize(orxPtrGlobalHandle(CellTable(root->directoryCell))) / sizeof(DirectoryEntry);
  };
  EXPECT_EQ(records(), 4u);
  for (const char *name : {"1", "2", "3"}) doc.AddStream(doc.root(), name, {});
  EXPECT_EQ(records(), 4u);
  doc.AddStream(doc.root(), "4", {});  // the fifth entry
  EXPECT_EQ(records(), 8u);
}

TEST(Writer, OverwriteInPlaceKeepsTheEndOfTheFile) {
  WrittenDocument doc;
  std::vector<uint8_t> data = Pattern(5000, 21);
  void *s = orxCreateStream(doc.root(), "s");
  ASSERT_EQ(orxWrite(s, data.data(), 5000), 5000);
  const int32_t end = orxSeek(doc.stream(), 0, 1);
  // Bytes 10 to 12 and 4090 to 4100 lie in sectors already written; 4100 to
  // 4105 are still staged.
  ASSERT_EQ(orxSeek(s, 10, 0), 10);
  ASSERT_EQ(orxWrite(s, "XYZ", 3), 3);
  ASSERT_EQ(orxSeek(s, 4090, 0), 4090);
  ASSERT_EQ(orxWrite(s, "0123456789abcdef", 16), 16);
  EXPECT_EQ(orxSeek(doc.stream(), 0, 1), end);
  EXPECT_EQ(orxSeek(s, 0, 1), 4106);
  std::memcpy(&data[10], "XYZ", 3);
  std::memcpy(&data[4090], "0123456789abcdef", 16);
  // Appending goes on at the end of the stream.
  ASSERT_EQ(orxSeek(s, 0, 2), 5000);
  const std::vector<uint8_t> more = Pattern(100, 22);
  ASSERT_EQ(orxWrite(s, more.data(), 100), 100);
  data.insert(data.end(), more.begin(), more.end());
  orxCloseStream(s);
  ParsedDocument parsed(doc.Finish());
  ASSERT_TRUE(parsed.valid);
  EXPECT_EQ(parsed.entries[1].size, 5100u);
  EXPECT_TRUE(parsed.Data(1) == data);
  EXPECT_EQ(std::memcmp(&parsed.bytes[512 + 10], "XYZ", 3), 0);  // sector 0 itself
}

TEST(Writer, ShorterWriteAfterSeekBackKeepsTheStagedBytes) {
  WrittenDocument doc;
  std::vector<uint8_t> data = Pattern(100, 23);
  void *s = orxCreateStream(doc.root(), "s");
  ASSERT_EQ(orxWrite(s, data.data(), 100), 100);
  ASSERT_EQ(orxSeek(s, 10, 0), 10);
  ASSERT_EQ(orxWrite(s, "hello", 5), 5);
  orxCloseStream(s);
  std::memcpy(&data[10], "hello", 5);
  ParsedDocument parsed(doc.Finish());
  ASSERT_TRUE(parsed.valid);
  EXPECT_TRUE(parsed.Data(1) == data);
}

TEST(Writer, ClosingTheRootFinishesOpenStreamsAndStorages) {
  WrittenDocument doc;
  void *sub = orxCreateStorage(doc.stream(), doc.root(), "Sub");
  void *small = orxCreateStream(sub, "small");
  void *large = orxCreateStream(doc.root(), "large");
  const std::vector<uint8_t> a = Pattern(3000, 31), b = Pattern(9000, 32);
  ASSERT_EQ(orxWrite(small, a.data(), 3000), 3000);
  ASSERT_EQ(orxWrite(large, b.data(), 9000), 9000);
  int32_t result = -1;
  const std::vector<uint8_t> bytes = doc.Finish(&result);
  EXPECT_EQ(result, 0);
  // The handles left open refuse everything and can still be closed.
  EXPECT_EQ(orxWrite(small, a.data(), 10), 0);
  EXPECT_EQ(orxSeek(large, 0, 0), -1);
  orxCloseStream(small);
  orxCloseStream(large);
  EXPECT_EQ(orxCreateStream(sub, "later"), nullptr);
  EXPECT_EQ(orxCloseStorage(sub), 0);

  ParsedDocument parsed(bytes);
  ASSERT_TRUE(parsed.valid);
  const std::map<std::string, uint32_t> paths = parsed.Paths();
  ASSERT_TRUE(paths.count("Sub/small") && paths.count("large"));
  EXPECT_TRUE(parsed.Data(paths.at("Sub/small")) == a);
  EXPECT_TRUE(parsed.Data(paths.at("large")) == b);
}

// A file stream served by a procedure: the document is kept in memory, and
// writes fail once `budget` bytes have been written.
struct FailingFile {
  std::vector<uint8_t> bytes;
  int64_t position = 0;
  int64_t budget = INT64_MAX;

  static intptr_t Proc(intptr_t instance, int32_t operation, intptr_t a, intptr_t b) {
    FailingFile *f = reinterpret_cast<FailingFile *>(instance);
    switch (operation) {
      case ORX_PROC_OPEN: return instance;
      case ORX_PROC_WRITE: {
        if (b > f->budget) return -1;
        f->budget -= b;
        if (f->bytes.size() < static_cast<size_t>(f->position + b)) f->bytes.resize(f->position + b);
        std::memcpy(&f->bytes[f->position], reinterpret_cast<const void *>(a), static_cast<size_t>(b));
        f->position += b;
        return b;
      }
      case ORX_PROC_SEEK: {
        const int32_t offset = *reinterpret_cast<const int32_t *>(a);
        const int64_t base = b == 0 ? 0 : b == 1 ? f->position : static_cast<int64_t>(f->bytes.size());
        f->position = base + offset;
        return static_cast<intptr_t>(f->position);
      }
      case ORX_PROC_CLOSE: return 0;
      default: return -1;
    }
  }
};

struct FailureCase {
  const char *what;
  int64_t budget;
};

class WriterFailure : public ::testing::TestWithParam<FailureCase> {};

// Writes a document of a 20000-byte and a 300-byte stream onto a file whose
// writes fail after the budget. Written in order: the header (512 bytes),
// sectors 0-39 (20480), the mini-stream sector 40 (512 zeros, then 512 bytes
// over them), directory 41, MiniFAT 42, FAT 43-44, the header again.
constexpr int64_t kData = 512 + 20480;
constexpr int64_t kMini = kData + 1024;
constexpr int64_t kTables = kMini + 512 + 512;
constexpr int64_t kAll = kTables + 1024;
TEST_P(WriterFailure, CommitFailsAndTheHeaderStaysZero) {
  FailingFile file;
  file.budget = GetParam().budget;
  OrxSource source{};
  source.owner = reinterpret_cast<intptr_t>(&file);
  source.proc = FailingFile::Proc;
  void *stream = orxOpen(nullptr, &source, 0x1001);
  ASSERT_NE(stream, nullptr);
  void *root = orxCreateStorage(stream, nullptr, "Root Entry");
  ASSERT_NE(root, nullptr);
  const std::vector<uint8_t> large = Pattern(20000, 41), small = Pattern(300, 42);
  void *s = orxCreateStream(root, "large");
  for (size_t at = 0; at < large.size(); at += 1000) orxWrite(s, &large[at], 1000);
  orxCloseStream(s);
  s = orxCreateStream(root, "small");
  orxWrite(s, small.data(), 300);
  orxCloseStream(s);
  const int32_t result = orxCloseStorage(root);
  orxClose(stream);
  if (GetParam().budget == INT64_MAX) {
    EXPECT_EQ(result, 0);
    ASSERT_EQ(file.bytes.size(), 23552u);
    ParsedDocument parsed(file.bytes);
    ASSERT_TRUE(parsed.valid);
    EXPECT_TRUE(parsed.Data(1) == large);
    EXPECT_TRUE(parsed.Data(2) == small);
    return;
  }
  EXPECT_EQ(result, -1);
  // A failure within the header itself leaves it incomplete instead.
  if (GetParam().budget >= kAll) return;
  ASSERT_GE(file.bytes.size(), 512u);
  EXPECT_TRUE(std::all_of(file.bytes.begin(), file.bytes.begin() + 512, [](uint8_t v) { return v == 0; }));
}

INSTANTIATE_TEST_SUITE_P(Budgets, WriterFailure,
                         ::testing::Values(FailureCase{"none", INT64_MAX},
                                           FailureCase{"inLargeStream", 512 + 8192},
                                           FailureCase{"atLargeStreamClose", 512 + 20000},
                                           FailureCase{"inMiniStream", kData + 200},
                                           FailureCase{"inMiniStreamData", kData + 700},
                                           FailureCase{"inDirectory", kMini + 300},
                                           FailureCase{"inMiniFat", kMini + 600},
                                           FailureCase{"inFat", kTables + 100},
                                           FailureCase{"inSpareFat", kTables + 700},
                                           FailureCase{"inHeader", kAll + 30}),
                         [](const auto &info) { return std::string(info.param.what); });

// A table that cannot grow makes the write fail, and the document is not
// committed. Memory is limited in a child process; the sanitizers reserve
// address space of their own, so this runs in plain builds only.
// A file served by a procedure whose writes fail from the `failFrom`-th on
// (0: none fails), as on a disk that fills up.
struct FillingFile {
  std::vector<uint8_t> bytes;
  size_t position = 0;
  int writes = 0;
  int failFrom = 0;

  static intptr_t Proc(intptr_t instance, int32_t operation, intptr_t a, intptr_t b) {
    FillingFile *f = reinterpret_cast<FillingFile *>(instance);
    switch (operation) {
      case ORX_PROC_OPEN: return instance;
      case ORX_PROC_WRITE: {
        if (++f->writes >= f->failFrom && f->failFrom > 0) return -1;
        const uint8_t *in = reinterpret_cast<const uint8_t *>(a);
        if (f->bytes.size() < f->position + b) f->bytes.resize(f->position + b);
        std::copy(in, in + b, f->bytes.begin() + static_cast<std::ptrdiff_t>(f->position));
        f->position += b;
        return b;
      }
      case ORX_PROC_SEEK: {
        const int32_t offset = *reinterpret_cast<const int32_t *>(a);
        f->position = static_cast<size_t>((b == 0 ? 0 : b == 1 ? static_cast<int64_t>(f->position)
                                                               : static_cast<int64_t>(f->bytes.size())) + offset);
        return static_cast<intptr_t>(f->position);
      }
      default: return 0;
    }
  }

  // Writes a small document; the root's close.
  int32_t WriteDocument() {
    OrxSource source{};
    source.owner = reinterpret_cast<intptr_t>(this);
    source.proc = &FillingFile::Proc;
    void *stream = orxOpen(nullptr, &source, 0x1001);
    void *root = orxCreateStorage(stream, nullptr, "Root Entry");
    void *s = root ? orxCreateStream(root, "Data") : nullptr;
    if (s) {
      orxWrite(s, "some bytes", 10);
      orxCloseStream(s);
    }
    const int32_t committed = root ? orxCloseStorage(root) : -1;
    orxClose(stream);
    return committed;
  }
};

TEST(Writer, AFailedCommitThroughAProcedureLeavesNoHeader) {
  // The procedure's writes reach the host at once: the header must go out
  // in one piece, or a write failing in its middle leaves a signature and
  // the first fields of a header on a document that failed.
  FillingFile whole;
  ASSERT_EQ(whole.WriteDocument(), 0);
  for (int failFrom = 1; failFrom <= whole.writes; ++failFrom) {
    SCOPED_TRACE(failFrom);
    FillingFile file;
    file.failFrom = failFrom;
    EXPECT_EQ(file.WriteDocument(), -1);
    const size_t header = std::min<size_t>(file.bytes.size(), 512);
    EXPECT_TRUE(std::all_of(file.bytes.begin(), file.bytes.begin() + static_cast<std::ptrdiff_t>(header),
                            [](uint8_t b) { return b == 0; }));
  }
}

TEST(Writer, FailedTableGrowthFailsTheCommit) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "address space limits do not mix with AddressSanitizer";
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
  GTEST_SKIP() << "address space limits do not mix with AddressSanitizer";
#endif
#endif
  fflush(nullptr);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Writes go nowhere: a procedure stream that only counts.
    static int64_t size = 0;
    static int64_t position = 0;
    OrxStreamProc proc = [](intptr_t instance, int32_t operation, intptr_t a, intptr_t b) -> intptr_t {
      switch (operation) {
        case ORX_PROC_OPEN: return instance;
        case ORX_PROC_WRITE:
          position += b;
          if (position > size) size = position;
          return b;
        case ORX_PROC_SEEK: {
          const int32_t offset = *reinterpret_cast<const int32_t *>(a);
          position = (b == 0 ? 0 : b == 1 ? position : size) + offset;
          return static_cast<intptr_t>(position);
        }
        default: return 0;
      }
    };
    OrxSource source{};
    source.owner = 1;
    source.proc = proc;
    void *stream = orxOpen(nullptr, &source, 0x1001);
    void *root = orxCreateStorage(stream, nullptr, "Root Entry");
    void *s = orxCreateStream(root, "big");
    if (!s) exitChild(10);
    static uint8_t piece[1 << 16];
    // Let the FAT reach 256 KiB, then leave no room for it to double.
    for (int i = 0; i < 512; ++i) orxWrite(s, piece, sizeof piece);
    std::FILE *statm = std::fopen("/proc/self/statm", "r");
    unsigned long pages = 0;
    if (!statm || std::fscanf(statm, "%lu", &pages) != 1) exitChild(11);
    std::fclose(statm);
    const rlim_t limit = static_cast<rlim_t>(pages) * sysconf(_SC_PAGESIZE) + (256 << 10);
    struct rlimit r = {limit, limit};
    if (setrlimit(RLIMIT_AS, &r) != 0) exitChild(12);
    int32_t written = 1;
    for (int i = 0; i < 4096 && written > 0; ++i) written = orxWrite(s, piece, sizeof piece);
    if (written != 0) exitChild(13);  // the growth never failed
    orxCloseStream(s);
    const int32_t result = orxCloseStorage(root);
    orxClose(stream);
    exitChild(result == -1 ? 0 : 14);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
}  // namespace writertest

namespace writertest {
namespace {

// A file stream served by a procedure that keeps only the header sector and
// everything from `keepFrom` on; the bytes between are counted, not kept.
struct SparseFile {
  std::vector<uint8_t> header = std::vector<uint8_t>(512, 0);
  std::vector<uint8_t> tail;
  int64_t keepFrom = 0;
  int64_t position = 0;
  int64_t size = 0;

  static intptr_t Proc(intptr_t instance, int32_t operation, intptr_t a, intptr_t b) {
    SparseFile *f = reinterpret_cast<SparseFile *>(instance);
    switch (operation) {
      case ORX_PROC_OPEN: return instance;
      case ORX_PROC_WRITE: {
        const uint8_t *in = reinterpret_cast<const uint8_t *>(a);
        const bool counted = f->position >= 512 && f->position + b <= f->keepFrom;
        for (int64_t i = 0; !counted && i < b; ++i) {
          const int64_t at = f->position + i;
          if (at < 512) {
            f->header[at] = in[i];
          } else if (at >= f->keepFrom) {
            if (static_cast<int64_t>(f->tail.size()) <= at - f->keepFrom) f->tail.resize(at - f->keepFrom + 1);
            f->tail[at - f->keepFrom] = in[i];
          }
        }
        f->position += b;
        f->size = std::max(f->size, f->position);
        return b;
      }
      case ORX_PROC_SEEK: {
        const int32_t offset = *reinterpret_cast<const int32_t *>(a);
        f->position = (b == 0 ? 0 : b == 1 ? f->position : f->size) + offset;
        return static_cast<intptr_t>(f->position);
      }
      case ORX_PROC_CLOSE: return 0;
      default: return -1;
    }
  }
  uint32_t Word(uint32_t sector, uint32_t offset) const {
    const int64_t at = (int64_t{sector} + 1) * 512 + offset;
    if (at < 512) return Get32(header, static_cast<size_t>(at));
    EXPECT_GE(at, keepFrom);
    return Get32(tail, static_cast<size_t>(at - keepFrom));
  }
};

// From about 8000 FAT sectors on (a document of 512 MiB), the FAT needs more
// sectors than the fixed count gives; the commit raises the count so that
// the FAT describes every sector, and the header agrees with the DIFAT.
TEST(Writer, LargeDocumentFatCoversEverySector) {
  // One stream of kData sectors, then the directory and the MiniFAT: the
  // commit begins at sector 1048448, where the fixed count falls short.
  constexpr uint32_t kData = 1048446;
  SparseFile file;
  file.keepFrom = (int64_t{kData} + 1) * 512;
  OrxSource source{};
  source.owner = reinterpret_cast<intptr_t>(&file);
  source.proc = SparseFile::Proc;
  void *stream = orxOpen(nullptr, &source, 0x1001);
  void *root = orxCreateStorage(stream, nullptr, "Root Entry");
  void *s = orxCreateStream(root, "big");
  std::vector<uint8_t> piece(1 << 20, 0xAB);
  for (uint64_t left = uint64_t{kData} * 512; left > 0;) {
    const int32_t n = static_cast<int32_t>(std::min<uint64_t>(left, piece.size()));
    ASSERT_EQ(orxWrite(s, piece.data(), n), n);
    left -= static_cast<uint64_t>(n);
  }
  orxCloseStream(s);
  ASSERT_EQ(orxCloseStorage(root), 0);
  orxClose(stream);

  const uint32_t fatCount = Get32(file.header, 44);
  const uint32_t difatCount = Get32(file.header, 72);
  const uint32_t totalSectors = static_cast<uint32_t>(file.size / 512 - 1);
  EXPECT_EQ(difatCount, (fatCount - 109 + 126) / 127);
  EXPECT_GE(uint64_t{fatCount} * 128, totalSectors);
  std::vector<uint32_t> list;
  for (uint32_t i = 0; i < 109; ++i) list.push_back(Get32(file.header, 76 + 4 * i));
  uint32_t difat = Get32(file.header, 68);
  for (uint32_t d = 0; d < difatCount; ++d) {
    for (uint32_t i = 0; i < 127; ++i) list.push_back(file.Word(difat, 4 * i));
    difat = file.Word(difat, 508);
  }
  EXPECT_EQ(difat, kFree);
  list.resize(fatCount);
  auto fat = [&](uint32_t index) { return file.Word(list[index / 128], index % 128 * 4); };
  for (uint32_t i = 0; i < fatCount; ++i) {
    ASSERT_LT(list[i], totalSectors);
    EXPECT_EQ(fat(list[i]), kFatMark) << i;
  }
  EXPECT_EQ(fat(Get32(file.header, 68)), kDifMark);
  EXPECT_EQ(fat(kData - 2), kData - 1);
  EXPECT_EQ(fat(kData - 1), kEnd);
  EXPECT_EQ(fat(Get32(file.header, 48)), kEnd);  // the directory's one sector
  EXPECT_EQ(fat(totalSectors - 1), kDifMark);    // the last sector is the DIFAT's
}

}  // namespace
}  // namespace writertest

namespace writertest {
namespace {

// The sibling trees of many entries match a plain binary-tree insertion in
// the house order, whatever order the names come in (ascending names take a
// shortcut to the end of the right spine).
TEST(Writer, LargeTreesFollowTheHouseOrder) {
  auto less = [](const std::string &a, const std::string &b) {
    if (a.size() != b.size()) return a.size() < b.size();
    for (size_t i = 0; i < a.size(); ++i) {
      if (a[i] != b[i]) return static_cast<int8_t>(a[i]) < static_cast<int8_t>(b[i]);
    }
    return false;
  };
  std::vector<std::vector<std::string>> orders;
  std::vector<std::string> ascending;
  for (int i = 0; i < 300; ++i) ascending.push_back("s" + std::to_string(1000 + i));
  orders.push_back(ascending);
  orders.push_back(std::vector<std::string>(ascending.rbegin(), ascending.rend()));
  std::vector<std::string> mixed = ascending;
  for (int i = 0; i < 60; ++i) mixed.push_back(std::string(1 + i % 7, static_cast<char>('a' + i % 26)) + std::to_string(i));
  uint32_t x = 12345;
  for (size_t i = mixed.size(); i > 1; --i) {
    x = x * 1103515245u + 12345;
    std::swap(mixed[i - 1], mixed[(x >> 8) % i]);
  }
  orders.push_back(mixed);
  // Ascending runs into two storages in turn.
  for (const std::vector<std::string> &names : orders) {
    WrittenDocument doc;
    void *other = orxCreateStorage(doc.stream(), doc.root(), "~other");
    std::vector<uint32_t> left(names.size() + 2, kFree), right(names.size() + 2, kFree);
    uint32_t rootChild = 1, otherChild = kFree;  // "~other" is entry 1
    std::vector<std::string> byEntry = {"Root Entry", "~other"};
    for (size_t i = 0; i < names.size(); ++i) {
      const bool below = i % 5 == 4;
      doc.AddStream(below ? other : doc.root(), names[i].c_str(), {});
      const uint32_t entry = static_cast<uint32_t>(byEntry.size());
      byEntry.push_back(names[i]);
      uint32_t *slot = below ? &otherChild : &rootChild;
      while (*slot != kFree) slot = less(names[i], byEntry[*slot]) ? &left[*slot] : &right[*slot];
      *slot = entry;
    }
    orxCloseStorage(other);
    ParsedDocument parsed(doc.Finish());
    ASSERT_TRUE(parsed.valid);
    EXPECT_EQ(parsed.entries[0].child, rootChild);
    EXPECT_EQ(parsed.entries[1].child, otherChild);
    for (uint32_t e = 2; e < byEntry.size(); ++e) {
      ASSERT_EQ(parsed.entries[e].name, byEntry[e]);
      EXPECT_EQ(parsed.entries[e].left, left[e]) << byEntry[e];
      EXPECT_EQ(parsed.entries[e].right, right[e]) << byEntry[e];
    }
    EXPECT_EQ(parsed.entries[1].left, left[1]);
    EXPECT_EQ(parsed.entries[1].right, right[1]);
  }
}

}  // namespace
}  // namespace writertest

namespace writertest {
namespace {

// Many siblings: every case-blind twin of a name is refused, in each
// storage on its own, and the index that finds them grows with them.
TEST(Writer, NamesThatBeginOneAnotherAreDistinctSiblings) {
  // Every prefix of a long name, the longest first, and each again in
  // capitals: the prefixes are siblings of their own, the capitals their
  // twins.
  const std::string longest = "abcdefghijklmnopqrstuvwxyz01234";
  WrittenDocument doc;
  for (size_t n = longest.size(); n >= 1; --n) doc.AddStream(doc.root(), longest.substr(0, n).c_str(), Pattern(n, 3));
  for (size_t n = 1; n <= longest.size(); ++n) {
    std::string upper = longest.substr(0, n);
    for (char &c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    EXPECT_EQ(orxCreateStream(doc.root(), upper.c_str()), nullptr) << upper;
  }
  ParsedDocument parsed(doc.Finish());
  ASSERT_TRUE(parsed.valid);
  const std::map<std::string, uint32_t> paths = parsed.Paths();
  EXPECT_EQ(paths.size(), longest.size());
  for (size_t n = 1; n <= longest.size(); ++n) {
    const std::string name = longest.substr(0, n);
    ASSERT_EQ(paths.count(name), 1u) << name;
    EXPECT_TRUE(parsed.Data(paths.at(name)) == Pattern(n, 3)) << name;
  }
}

TEST(Writer, CaseBlindTwinsAreRefusedAmongManySiblings) {
  WrittenDocument doc;
  void *sub = orxCreateStorage(doc.stream(), doc.root(), "Sub");
  constexpr int kNames = 3000;
  auto name = [](int i, bool upper) { return std::string(upper ? "NAME" : "name") + std::to_string(i); };
  for (int i = 0; i < kNames; ++i) {
    doc.AddStream(doc.root(), name(i, false).c_str(), {});
    doc.AddStream(sub, name(i, true).c_str(), {});
  }
  for (int i = 0; i < kNames; ++i) {
    ASSERT_EQ(orxCreateStream(doc.root(), name(i, true).c_str()), nullptr) << i;
    ASSERT_EQ(orxCreateStorage(doc.stream(), sub, name(i, false).c_str()), nullptr) << i;
  }
  EXPECT_EQ(orxCreateStream(doc.root(), "sub"), nullptr);
  EXPECT_EQ(orxCloseStorage(sub), 0);
  ParsedDocument parsed(doc.Finish());
  ASSERT_TRUE(parsed.valid);
  EXPECT_EQ(parsed.Paths().size(), 2u * kNames + 1);
}

// Names given in ascending order make a chain of right siblings as long as
// the storage has children: the reader walks it without recursion and finds
// every name.
TEST(Writer, SiblingChainsOfThirtyTwoThousandRead) {
  constexpr int kChildren = 32000;
  WrittenDocument doc;
  for (int i = 0; i < kChildren; ++i) {
    void *s = orxCreateStream(doc.root(), ("s" + std::to_string(100000 + i)).c_str());
    ASSERT_NE(s, nullptr);
    ASSERT_EQ(orxWrite(s, &i, sizeof i), static_cast<int32_t>(sizeof i));
    orxCloseStream(s);
  }
  const std::vector<uint8_t> bytes = doc.Finish();
  cfbtest::DocumentFile file(bytes);
  void *root = orxOpenStorage(file.stream(), "");
  ASSERT_NE(root, nullptr);
  EXPECT_EQ(orxListStorage(root, nullptr, 0), kChildren);
  for (int i : {0, kChildren / 2, kChildren - 1}) {
    void *s = orxOpenStream(root, ("S" + std::to_string(100000 + i)).c_str());
    ASSERT_NE(s, nullptr) << i;
    int back = -1;
    EXPECT_EQ(orxRead(s, &back, sizeof back), static_cast<int32_t>(sizeof back));
    EXPECT_EQ(back, i);
    orxCloseStream(s);
  }
  orxCloseStorage(root);
}

}  // namespace
}  // namespace writertest
