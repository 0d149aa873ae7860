// Reading streams inside a document: both chains (FAT and mini-stream) at
// their boundary sizes, positioning, several open streams, every read call
// of the stream library on a stream inside a document, and a document
// stored inside a stream of another.
#include "storage/helpers.h"

#include <cstring>

using namespace cfbtest;

namespace {

// Checks that bytes read from streams inside a document equal the bytes it was built from.
// StreamsOfSizes builds a root whose streams are numbered by position, and the expected data is
// computed again with Pattern from the same size and seed. The 4096-byte cut-off decides whether a
// stream is read through the mini-stream or directly through FAT sectors. The tests vary the read
// size, the position, the number of open streams and what lies under the document: a named file, a
// caller's FILE, a memory block or another document's stream.
struct Sizes {
  std::vector<size_t> sizes;
};

// A root with one stream per size, named s0, s1, ...
std::vector<uint8_t> StreamsOfSizes(const std::vector<size_t> &sizes, Builder *b) {
  for (size_t i = 0; i < sizes.size(); ++i) {
    // Seeds run from 1, one above the index in the name, so a read that lands in the wrong stream
    // gives different bytes.
    b->Stream(0, "s" + std::to_string(i), Pattern(sizes[i], static_cast<uint32_t>(i + 1)));
  }
  return b->Build();
}

}  // namespace

TEST(StorageRead, StreamsOfEverySizeReadBackExactly) {
  // The mini-stream boundary (4095 / 4096), sector and mini-sector edges, an
  // empty stream, and streams spanning many sectors and windows.
  const std::vector<size_t> sizes = {0, 1, 63, 64, 65, 100, 511, 512, 513, 4095, 4096, 4097, 5000, 12288, 12289, 70000};
  Builder b;
  DocumentFile file(StreamsOfSizes(sizes, &b));
  void *root = orxOpenStorage(file.stream(), "whatever");
  ASSERT_NE(root, nullptr);
  for (size_t i = 0; i < sizes.size(); ++i) {
    // Pieces of 7 straddle sector edges, since 7 divides neither 64 nor 512; 100000 is more than
    // any of these streams holds and so gets a short read.
    for (int32_t piece : {1, 7, 64, 512, 4096, 100000}) {
      // Drops only the 70000-byte stream with pieces of 1 and 7, which would take 70000 and 10000
      // reads.
      if (sizes[i] > 20000 && piece < 64) continue;
      bool found = false;
      const std::vector<uint8_t> got = StreamBytes(root, ("s" + std::to_string(i)).c_str(), &found, piece);
      ASSERT_TRUE(found) << i;
      EXPECT_EQ(got, Pattern(sizes[i], static_cast<uint32_t>(i + 1))) << "size " << sizes[i] << " piece " << piece;
    }
  }
  EXPECT_EQ(orxCloseStorage(root), 0);
}

TEST(StorageRead, SeekingClampsToTheStreamAndReadsStopAtItsEnd) {
  Builder b;
  DocumentFile file(StreamsOfSizes({100, 5000}, &b));
  void *root = orxOpenStorage(file.stream(), "");
  ASSERT_NE(root, nullptr);
  void *s = orxOpenStream(root, "s0");
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(orxSeek(s, 0, 1), 0);
  // From the end the distance counts backwards: 10 gives 100 - 10 = 90, and -10 would give 110,
  // which is clamped to 100.
  EXPECT_EQ(orxSeek(s, 10, 2), 90);
  EXPECT_EQ(orxSeek(s, -10, 2), 100);
  EXPECT_EQ(orxSeek(s, 500, 0), 100);
  EXPECT_EQ(orxSeek(s, 90, 0), 90);
  EXPECT_EQ(orxSeek(s, -500, 1), 0);
  EXPECT_EQ(orxSeek(s, 7, 3), -1);
  EXPECT_EQ(orxSeek(s, 0, 1), 0) << "a bad origin leaves the position";
  orxSeek(s, 90, 0);
  uint8_t buffer[200];
  EXPECT_EQ(orxRead(s, buffer, 200), 10);
  EXPECT_EQ(0, std::memcmp(buffer, Pattern(100, 1).data() + 90, 10));
  EXPECT_EQ(orxRead(s, buffer, 200), 0) << "at the end";
  EXPECT_EQ(docWrite(nullptr, buffer, 1), 0);
  EXPECT_EQ(orxWrite(s, buffer, 10), 0) << "streams opened for reading take no writes";
  orxCloseStream(s);

  // Random access into the FAT chain, backwards and forwards.
  s = orxOpenStream(root, "S1");
  ASSERT_NE(s, nullptr);
  const std::vector<uint8_t> want = Pattern(5000, 2);
  // The jumps go both ways. Reads at 511, 1023 and 4095 cross from one 512-byte sector to the
  // next, and the one at 4990 is cut to 10 bytes.
  for (int32_t at : {4990, 0, 511, 512, 1023, 3000, 4095, 4096, 17}) {
    ASSERT_EQ(orxSeek(s, at, 0), at);
    uint8_t got[20];
    const int32_t n = orxRead(s, got, 20);
    ASSERT_EQ(n, std::min<int32_t>(20, 5000 - at));
    EXPECT_EQ(0, std::memcmp(got, want.data() + at, n)) << at;
  }
  orxCloseStream(s);
  orxCloseStorage(root);
}

TEST(StorageRead, EveryReadCallWorksOnAStreamInsideADocument) {
  // Typed values, records and lines in both byte orders.
  std::vector<uint8_t> data = {0x01, 0x02, 0x03, 0x04, 0x34, 0x12, 'a', 'b', '\n', 'c', 'd', '\n'};
  Builder b;
  b.Stream(0, "typed", data);
  DocumentFile file(b.Build());
  void *root = orxOpenStorage(file.stream(), "");
  void *s = orxOpenStream(root, "typed");
  ASSERT_NE(s, nullptr);
  uint32_t value = 0;
  EXPECT_EQ(orxReadLong(s, &value, 1), 1);
  EXPECT_EQ(value, 0x04030201u);
  uint16_t shortValue = 0;
  EXPECT_EQ(orxReadShort(s, &shortValue, 1), 1);
  EXPECT_EQ(shortValue, 0x1234);
  char line[16] = {};
  EXPECT_GT(orxReadLine(s, line, sizeof line), 0);
  EXPECT_STREQ(line, "ab");
  orxSeek(s, 0, 0);
  // The setting stays with the stream: after this call both the long and the record's short are
  // read high byte first, even across the seek.
  orxSetDataFormat(s, 1, 0);
  EXPECT_EQ(orxReadLong(s, &value, 1), 1);
  EXPECT_EQ(value, 0x01020304u);
  orxSeek(s, 0, 0);
  struct {
    uint8_t c;
    uint16_t v;
  } record{};
  // The record takes 3 bytes in the stream, without padding, so v comes from bytes 1 and 2,
  // although in memory it is normally aligned to offset 2.
  EXPECT_EQ(orxReadStruct(s, "1C1S", &record, 1), 1);
  EXPECT_EQ(record.c, 0x01);
  EXPECT_EQ(record.v, 0x0203);
  orxCloseStream(s);
  orxCloseStorage(root);
}

TEST(StorageRead, SeveralStreamsReadInterleavedThroughTheirOwnWindows) {
  const std::vector<size_t> sizes = {30000, 3000, 20000, 100};
  Builder b;
  DocumentFile file(StreamsOfSizes(sizes, &b));
  void *root = orxOpenStorage(file.stream(), "");
  ASSERT_NE(root, nullptr);
  std::vector<void *> streams;
  std::vector<std::vector<uint8_t>> got(sizes.size());
  for (size_t i = 0; i < sizes.size(); ++i) streams.push_back(orxOpenStream(root, ("s" + std::to_string(i)).c_str()));
  bool progress = true;
  // Each round takes one piece from every stream. A finished stream keeps returning 0, and the
  // loop ends after a round in which none gave data.
  while (progress) {
    progress = false;
    for (size_t i = 0; i < sizes.size(); ++i) {
      uint8_t piece[777];
      const int32_t n = orxRead(streams[i], piece, sizeof piece);
      if (n > 0) {
        got[i].insert(got[i].end(), piece, piece + n);
        progress = true;
      }
    }
    // Opening another stream meanwhile reads the directory through the root.
    void *other = orxOpenStream(root, "s3");
    EXPECT_NE(other, nullptr);
    orxCloseStream(other);
  }
  for (size_t i = 0; i < sizes.size(); ++i) {
    EXPECT_EQ(got[i], Pattern(sizes[i], static_cast<uint32_t>(i + 1))) << i;
    orxCloseStream(streams[i]);
  }
  orxCloseStorage(root);
}

TEST(StorageRead, DocumentsOnWrappedFilesAndMemoryBlocksRead) {
  Builder b;
  b.Stream(0, "big", Pattern(20000, 5));
  b.Stream(0, "small", Pattern(300, 6));
  const std::vector<uint8_t> bytes = b.Build();

  // A caller's FILE *: storage and stream copies must not share its window.
  DocumentFile file(bytes);
  FILE *f = std::fopen(file.path().c_str(), "rb");
  ASSERT_NE(f, nullptr);
  OrxSource source{};
  source.file = f;
  // With ORX_MODE_BORROW the FILE stays the caller's, so the test closes it itself, after the
  // stream on it.
  void *wrapped = orxOpen(nullptr, &source, ORX_MODE_BORROW);
  ASSERT_NE(wrapped, nullptr);
  void *root = orxOpenStorage(wrapped, "");
  ASSERT_NE(root, nullptr);
  void *big = orxOpenStream(root, "big");
  uint8_t piece[1000];
  ASSERT_EQ(orxRead(big, piece, sizeof piece), 1000);
  EXPECT_EQ(StreamBytes(root, "small"), Pattern(300, 6));
  std::vector<uint8_t> rest(piece, piece + 1000);
  // Continues at byte 1000; a position shared with the stream for small would have moved in
  // between.
  const std::vector<uint8_t> tail = ReadAll(big);
  rest.insert(rest.end(), tail.begin(), tail.end());
  EXPECT_EQ(rest, Pattern(20000, 5));
  orxCloseStream(big);
  orxCloseStorage(root);
  orxClose(wrapped);
  std::fclose(f);

  // A memory block laid out as data, 0xFF, zeros.
  void *block = GlobalAlloc(GMEM_ORX, static_cast<uint32_t>(bytes.size() + 16));
  void *address = GlobalLock(block);
  std::memcpy(address, bytes.data(), bytes.size());
  static_cast<uint8_t *>(address)[bytes.size()] = 0xFF;
  OrxSource memory{};
  // owner takes the address of the variable that holds the pointer, not the pointer itself.
  memory.owner = reinterpret_cast<intptr_t>(&address);
  memory.blockSize = static_cast<intptr_t>(bytes.size() + 16);
  void *stream = orxOpen(nullptr, &memory, ORX_MODE_READ);
  ASSERT_NE(stream, nullptr);
  root = orxOpenStorage(stream, "");
  ASSERT_NE(root, nullptr);
  EXPECT_EQ(StreamBytes(root, "big"), Pattern(20000, 5));
  EXPECT_EQ(StreamBytes(root, "small"), Pattern(300, 6));
  orxCloseStorage(root);
  orxClose(stream);
  GlobalFree(block);
}

TEST(StorageRead, ADocumentInsideAStreamOpensAndReads) {
  Builder inner;
  const uint32_t folder = inner.Storage(0, "Folder");
  inner.Stream(folder, "deep", Pattern(9000, 7));
  inner.Stream(0, "tiny", Pattern(50, 8));
  Builder outer;
  // The inner file is 23 * 512 = 11776 bytes, so it goes into FAT sectors of the outer one.
  // Reading deep then follows the inner chain and, below it, the outer one.
  outer.Stream(0, "Embedded", inner.Build());
  outer.Stream(0, "Other", Pattern(10, 9));
  DocumentFile file(outer.Build());
  void *root = orxOpenStorage(file.stream(), "");
  ASSERT_NE(root, nullptr);
  void *embedded = orxOpenStream(root, "embedded");
  ASSERT_NE(embedded, nullptr);
  void *innerRoot = orxOpenStorage(embedded, "");
  ASSERT_NE(innerRoot, nullptr);
  void *innerFolder = orxOpenStorage(innerRoot, "FOLDER");
  ASSERT_NE(innerFolder, nullptr);
  EXPECT_EQ(StreamBytes(innerFolder, "deep", nullptr, 333), Pattern(9000, 7));
  EXPECT_EQ(StreamBytes(innerRoot, "tiny"), Pattern(50, 8));
  EXPECT_EQ(StreamBytes(root, "Other"), Pattern(10, 9));
  // Closed from the inside out, since each handle was opened from the next one.
  orxCloseStorage(innerFolder);
  orxCloseStorage(innerRoot);
  orxCloseStream(embedded);
  orxCloseStorage(root);
}

TEST(StorageRead, EmptyChainsReadAsEmptyWhicheverMarkTheyCarry) {
  // An empty stream, and a root without mini-stream, start at end of chain
  // in most writers' files and at 0xFFFFFFFF in some: both are empty.
  for (const uint32_t mark : {kEnd, kFree}) {
    Builder b;
    b.emptyStart = mark;
    b.Stream(0, "empty", {});
    b.Stream(0, "large", Pattern(5000, 1));
    std::vector<uint8_t> bytes = b.Build();
    ASSERT_EQ(b.entries[0].size, 0u) << "no mini-stream";
    Put32(bytes, b.EntryOffset(0) + 116, mark);
    DocumentFile file(bytes);
    void *root = orxOpenStorage(file.stream(), "");
    ASSERT_NE(root, nullptr) << mark;
    EXPECT_EQ(orxListStorage(root, nullptr, 0), 2);
    void *s = orxOpenStream(root, "empty");
    ASSERT_NE(s, nullptr);
    char byte;
    EXPECT_EQ(orxRead(s, &byte, 1), 0) << "the end, not an error";
    EXPECT_EQ(Block(s)->errorState, 0);
    orxCloseStream(s);
    EXPECT_EQ(StreamBytes(root, "large"), Pattern(5000, 1));
    orxCloseStorage(root);
  }
}
