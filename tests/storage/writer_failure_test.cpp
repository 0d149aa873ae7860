// Writing a document onto a host's stream procedure that fails at chosen
// points: every write and seek of a small stream's close (the mini-stream
// started, given a sector at the end of the file, run past other data, its
// MiniFAT grown), of an overwrite in place, and the writes of the DIFAT
// sectors at the commit. Whatever fails, the commit fails and the header
// stays zero; without a failure the document reads back.
#include "storage/helpers.h"
#include "storage/writer_support.h"

#include <algorithm>
#include <functional>

namespace writertest {
namespace {

// A file in memory behind a procedure. Once armed, the n-th write or seek
// fails (with `persistent`, every one after it too). Writes that touch
// [failFrom, failTo) fail as well. With `sparse`, only the header sector is
// kept, for documents of many megabytes.
struct FailingFile {
  std::vector<uint8_t> bytes;
  int64_t position = 0, size = 0;
  bool sparse = false;
  long counted = 0, failAt = 0;
  bool persistent = false, fired = false;
  int64_t failFrom = -1, failTo = -1;

  void Arm(long n, bool always) {
    counted = 0;
    failAt = n;
    persistent = always;
    fired = false;
  }
  bool Fails() {
    if (failAt == 0) return false;
    const long n = ++counted;
    if (n < failAt || (n > failAt && !persistent)) return false;
    fired = true;
    return true;
  }
  static intptr_t Proc(intptr_t instance, int32_t operation, intptr_t a, intptr_t b) {
    FailingFile *f = reinterpret_cast<FailingFile *>(instance);
    switch (operation) {
      case ORX_PROC_OPEN: return instance;
      case ORX_PROC_WRITE: {
        if (f->Fails()) return -1;
        if (f->position < f->failTo && f->position + b > f->failFrom) {
          f->fired = true;
          return -1;
        }
        const uint8_t *in = reinterpret_cast<const uint8_t *>(a);
        const int64_t keep = f->sparse ? std::min<int64_t>(512, f->position + b) : f->position + b;
        if (static_cast<int64_t>(f->bytes.size()) < keep) f->bytes.resize(static_cast<size_t>(keep));
        for (int64_t i = 0; f->position + i < keep; ++i) f->bytes[static_cast<size_t>(f->position + i)] = in[i];
        f->position += b;
        f->size = std::max(f->size, f->position);
        return b;
      }
      case ORX_PROC_SEEK: {
        if (f->Fails()) return -1;
        const int32_t offset = *reinterpret_cast<const int32_t *>(a);
        f->position = (b == 0 ? 0 : b == 1 ? f->position : f->size) + offset;
        return static_cast<intptr_t>(f->position);
      }
      case ORX_PROC_CLOSE: return 0;
      default: return -1;
    }
  }
  void *Open() {
    OrxSource source{};
    source.owner = reinterpret_cast<intptr_t>(this);
    source.proc = &FailingFile::Proc;
    return orxOpen(nullptr, &source, 0x1001);
  }
  bool HeaderIsZero() const {
    const size_t n = std::min<size_t>(bytes.size(), 512);
    return std::all_of(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(n), [](uint8_t v) { return v == 0; });
  }
};

bool WriteAll(void *stream, const std::vector<uint8_t> &data) {
  for (size_t at = 0; at < data.size(); at += 1000) {
    const int32_t n = static_cast<int32_t>(std::min<size_t>(1000, data.size() - at));
    if (orxWrite(stream, data.data() + at, n) != n) return false;
  }
  return true;
}

// Streams written and closed in order, the last one closed while the file
// fails as armed by `arm` (nothing armed: 0).
struct Scenario {
  const char *what;
  std::vector<std::pair<std::string, size_t>> streams;
};

// Runs the scenario; the root's close, and whether the armed failure fired.
int32_t WriteScenario(FailingFile *file, const Scenario &c, long failAt, bool persistent,
                      std::function<void(void *)> last = {}) {
  void *stream = file->Open();
  void *root = orxCreateStorage(stream, nullptr, "Root Entry");
  EXPECT_NE(root, nullptr);
  for (size_t i = 0; i < c.streams.size(); ++i) {
    void *s = orxCreateStream(root, c.streams[i].first.c_str());
    EXPECT_NE(s, nullptr);
    EXPECT_TRUE(WriteAll(s, Pattern(c.streams[i].second, static_cast<uint32_t>(i + 1))));
    if (i + 1 == c.streams.size()) {
      if (last) last(s);
      file->Arm(failAt, persistent);
    }
    orxCloseStream(s);
    if (i + 1 == c.streams.size()) file->failAt = 0;
  }
  const int32_t result = orxCloseStorage(root);
  orxClose(stream);
  return result;
}

void ExpectReadsBack(const FailingFile &file, const Scenario &c) {
  ParsedDocument parsed(file.bytes);
  ASSERT_TRUE(parsed.valid);
  for (size_t i = 0; i < c.streams.size(); ++i) {
    EXPECT_TRUE(parsed.Data(static_cast<uint32_t>(i + 1)) == Pattern(c.streams[i].second, static_cast<uint32_t>(i + 1)))
        << c.streams[i].first;
  }
}

const Scenario kSmallStreamCloses[] = {
    {"the first small stream starts the mini-stream", {{"A", 100}}},
    {"a small stream goes on in a new sector at the end of the file", {{"A", 100}, {"B", 500}}},
    {"a small stream starts behind the mini-stream's last sector", {{"A", 512}, {"B", 100}}},
    {"the mini-stream runs past a large stream's sectors", {{"A", 100}, {"Big", 4096}, {"C", 500}}},
    {"the MiniFAT grows past its first sector", {{"A", 4095}, {"B", 4095}, {"C", 100}}},
};

TEST(WriterIoFailure, EveryWriteAndSeekOfASmallStreamsCloseCanFail) {
  for (const Scenario &c : kSmallStreamCloses) {
    SCOPED_TRACE(c.what);
    FailingFile whole;
    ASSERT_EQ(WriteScenario(&whole, c, 0, false), 0);
    ExpectReadsBack(whole, c);
    for (const bool persistent : {false, true}) {
      long n = 1;
      for (;; ++n) {
        SCOPED_TRACE((persistent ? "from " : "only at ") + std::to_string(n));
        FailingFile file;
        const int32_t result = WriteScenario(&file, c, n, persistent);
        if (!file.fired) {
          EXPECT_EQ(result, 0);
          break;
        }
        EXPECT_EQ(result, -1);
        EXPECT_TRUE(file.HeaderIsZero());
        ASSERT_LT(n, 100) << "the close never ends";
      }
      EXPECT_GT(n, 1) << "the close writes nothing";
    }
  }
}

TEST(WriterIoFailure, AnOverwriteInPlaceThatFailsFailsTheCommit) {
  // 5000 bytes: the first 4096 are in sectors when the stream goes back to
  // offset 10 and writes over them.
  const Scenario c{"overwrite", {{"Data", 5000}}};
  const std::vector<uint8_t> patch(100, 0xA5);
  // Unarmed, the patch lands in the file.
  FailingFile whole;
  ASSERT_EQ(WriteScenario(&whole, c, 0, false, [&](void *s) {
              ASSERT_EQ(orxSeek(s, 10, 0), 10);
              EXPECT_EQ(orxWrite(s, patch.data(), 100), 100);
            }),
            0);
  ParsedDocument parsed(whole.bytes);
  std::vector<uint8_t> want = Pattern(5000, 1);
  std::copy(patch.begin(), patch.end(), want.begin() + 10);
  EXPECT_TRUE(parsed.Data(1) == want);
  long n = 1;
  for (;; ++n) {
    SCOPED_TRACE(n);
    FailingFile file;
    void *stream = file.Open();
    void *root = orxCreateStorage(stream, nullptr, "Root Entry");
    void *s = orxCreateStream(root, "Data");
    ASSERT_TRUE(WriteAll(s, Pattern(5000, 1)));
    ASSERT_EQ(orxSeek(s, 10, 0), 10);
    file.Arm(n, false);
    const int32_t written = orxWrite(s, patch.data(), 100);
    file.failAt = 0;
    const bool fired = file.fired;
    orxCloseStream(s);
    const int32_t result = orxCloseStorage(root);
    orxClose(stream);
    if (!fired) {
      EXPECT_EQ(written, 100);
      EXPECT_EQ(result, 0);
      break;
    }
    EXPECT_LT(written, 100);
    EXPECT_EQ(result, -1);
    EXPECT_TRUE(file.HeaderIsZero());
    ASSERT_LT(n, 50);
  }
  EXPECT_GT(n, 3) << "the overwrite seeks, writes and seeks back";
}

// A document with one stream of `size` bytes, written onto a sparse file;
// the root's close.
int32_t WriteLarge(FailingFile *file, size_t size) {
  void *stream = file->Open();
  void *root = orxCreateStorage(stream, nullptr, "Root Entry");
  void *s = orxCreateStream(root, "big");
  static const std::vector<uint8_t> piece(1 << 16, 0x5A);
  for (size_t at = 0; at < size; at += piece.size()) {
    orxWrite(s, piece.data(), static_cast<int32_t>(std::min(piece.size(), size - at)));
  }
  orxCloseStream(s);
  const int32_t result = orxCloseStorage(root);
  orxClose(stream);
  return result;
}

TEST(WriterIoFailure, AFailedWriteOfADifatSectorFailsTheCommit) {
  struct Case {
    const char *what;
    size_t size;     // bytes of the one stream
    uint32_t difat;  // DIFAT sectors it needs
    uint32_t sector; // the DIFAT sector written when the failure comes
    uint32_t offset; // where in that sector
  } cases[] = {
      {"the first DIFAT sector's FAT sector numbers", 7u << 20, 1, 0, 0},
      {"the last DIFAT sector's next-sector number", 7u << 20, 1, 0, 508},
      {"the first of two DIFAT sectors' next-sector number", 16u << 20, 2, 0, 508},
      {"the second of two DIFAT sectors", 16u << 20, 2, 1, 0},
      // 29750 data sectors: a FAT of 233 sectors, whose first counts ask
      // for two DIFAT sectors where one names every FAT sector.
      {"the one DIFAT sector of a FAT first counted for two", 29750 * 512, 1, 0, 0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    FailingFile whole;
    whole.sparse = true;
    ASSERT_EQ(WriteLarge(&whole, c.size), 0);
    ASSERT_EQ(Get32(whole.bytes, 72), c.difat);
    const int64_t at = (int64_t{Get32(whole.bytes, 68)} + c.sector + 1) * 512 + c.offset;
    FailingFile file;
    file.sparse = true;
    file.failFrom = at;
    file.failTo = at + 4;
    EXPECT_EQ(WriteLarge(&file, c.size), -1);
    EXPECT_TRUE(file.fired);
    EXPECT_TRUE(file.HeaderIsZero());
  }
}

TEST(WriterIoFailure, AFileStreamInErrorFailsTheCommit) {
  // The document's stream reported an error (here a seek the host asked for
  // with an origin that does not exist): the document is not committed.
  WrittenDocument doc;
  doc.AddStream(doc.root(), "Data", Pattern(100, 1));
  EXPECT_EQ(orxSeek(doc.stream(), 0, 7), -1);
  int32_t result = 0;
  const std::vector<uint8_t> bytes = doc.Finish(&result);
  EXPECT_EQ(result, -1);
  ASSERT_GE(bytes.size(), 512u);
  EXPECT_TRUE(std::all_of(bytes.begin(), bytes.begin() + 512, [](uint8_t v) { return v == 0; }));
}

TEST(WriterIoFailure, ARootCreatedOnAStreamOpenedForReadingCommitsNothing) {
  const std::vector<uint8_t> before = Pattern(2000, 9);
  const std::string path = ScratchPath("read-only");
  {
    std::FILE *f = std::fopen(path.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    std::fwrite(before.data(), 1, before.size(), f);
    std::fclose(f);
  }
  void *stream = orxOpen(path.c_str(), nullptr, ORX_MODE_READ);
  ASSERT_NE(stream, nullptr);
  void *root = orxCreateStorage(stream, nullptr, "Root Entry");
  ASSERT_NE(root, nullptr);
  void *s = orxCreateStream(root, "Data");
  ASSERT_NE(s, nullptr);
  orxWrite(s, before.data(), 100);
  orxCloseStream(s);
  // Nothing to commit to: the close only releases the document.
  EXPECT_EQ(orxCloseStorage(root), 0);
  orxClose(stream);
  EXPECT_TRUE(FileBytes(path) == before);
  unlink(path.c_str());
}

TEST(WriterIoFailure, ADocumentInBigEndianByteOrderReadsBackInIt) {
  // Nothing here changes a stream's byte order; a host that set it to big
  // endian reads back in that order what it wrote in it.
  const std::string path = ScratchPath("big-endian");
  void *out = orxOpen(path.c_str(), nullptr, 0x1001);
  ASSERT_NE(out, nullptr);
  ASSERT_EQ(orxSetDataFormat(out, 1, 0), 0);
  void *root = orxCreateStorage(out, nullptr, "Root Entry");
  ASSERT_NE(root, nullptr);
  void *s = orxCreateStream(root, "Data");
  ASSERT_TRUE(WriteAll(s, Pattern(5000, 3)));
  orxCloseStream(s);
  ASSERT_EQ(orxCloseStorage(root), 0);
  ASSERT_EQ(orxClose(out), 0);
  const std::vector<uint8_t> bytes = FileBytes(path);
  EXPECT_EQ(Get16(bytes, 28), 0xFEFF) << "the byte-order mark in big-endian order";
  void *in = orxOpen(path.c_str(), nullptr, ORX_MODE_READ);
  ASSERT_NE(in, nullptr);
  EXPECT_EQ(orxOpenStorage(in, ""), nullptr) << "read in little-endian order";
  ASSERT_EQ(orxSetDataFormat(in, 1, 0), 0);
  void *read = orxOpenStorage(in, "");
  ASSERT_NE(read, nullptr);
  EXPECT_EQ(cfbtest::StreamBytes(read, "Data"), Pattern(5000, 3));
  orxCloseStorage(read);
  orxClose(in);
  unlink(path.c_str());
}

}  // namespace
}  // namespace writertest
