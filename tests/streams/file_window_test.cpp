// File streams: the 12,288-byte window, its refill and write-back, and every
// positioning rule, seen through file contents and a counting FILE *.
#include <algorithm>

#include "helpers.h"

using namespace streamtest;

namespace {

// Signed 32-bit like the counts and offsets it is mixed with in these tests, so it is cast where
// it is compared with a size_t byte counter. Most boundary cases below are derived from it, but
// the 20000 and 30000 byte files are fixed sizes meant to span more than one window.
constexpr int32_t kWindow = ORX_BUFFER_SIZE;

TEST(FileRead, PiecesAroundTheWindowSizeAndShortReadsAtTheEnd) {
  TempDir dir;
  const std::vector<unsigned char> bytes = NonZeroPattern(30000);
  const std::string path = dir.write("f", bytes);
  for (int32_t first : {kWindow - 1, kWindow, kWindow + 1, 1, 30000}) {
    SCOPED_TRACE(first);
    void *s = orxOpen(path.c_str(), nullptr, ORX_MODE_READ);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(orxSeek(s, 0, 1), 0);
    std::vector<unsigned char> got(40000);
    ASSERT_EQ(orxRead(s, got.data(), first), first);
    EXPECT_EQ(orxSeek(s, 0, 1), first);
    // The rest in one request that asks for more than is left.
    ASSERT_EQ(orxRead(s, got.data() + first, 40000 - first), 30000 - first);
    EXPECT_EQ(orxRead(s, got.data(), 10), 0);
    EXPECT_EQ(orxSeek(s, 0, 1), 30000);
    got.resize(30000);
    EXPECT_EQ(got, bytes);
    EXPECT_EQ(block(s)->errorState, 0);
    EXPECT_EQ(orxClose(s), 0);
  }
}

TEST(FileRead, ByteAtATimeCrossesRefills) {
  TempDir dir;
  const std::vector<unsigned char> bytes = NonZeroPattern(2 * kWindow + 5);
  void *s = orxOpen(dir.write("f", bytes).c_str(), nullptr, ORX_MODE_READ);
  std::vector<unsigned char> got;
  unsigned char c;
  while (orxRead(s, &c, 1) == 1) got.push_back(c);
  EXPECT_EQ(got, bytes);
  EXPECT_EQ(orxRead(s, &c, 1), 0);
  EXPECT_EQ(orxRead(s, &c, 0), 0);
  EXPECT_EQ(orxRead(s, &c, -5), 0);
  orxClose(s);
}

TEST(FileRead, ThreeByteFileGivesThreeThenNothing) {
  TempDir dir;
  void *s = orxOpen(dir.write("f", {1, 2, 3}).c_str(), nullptr, ORX_MODE_READ);
  unsigned char got[5] = {};
  EXPECT_EQ(orxRead(s, got, 5), 3);
  EXPECT_EQ(got[2], 3);
  EXPECT_EQ(orxRead(s, got, 5), 0);
  orxClose(s);
}

TEST(FileSeek, ReadOnlyStreamIsBoundedByItsLength) {
  TempDir dir;
  const std::vector<unsigned char> bytes = NonZeroPattern(20000);
  void *s = orxOpen(dir.write("f", bytes).c_str(), nullptr, ORX_MODE_READ);
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(orxSeek(s, 0, 2), 20000);
  unsigned char c;
  EXPECT_EQ(orxRead(s, &c, 1), 0);
  EXPECT_EQ(orxSeek(s, 20000, 0), 20000);
  EXPECT_EQ(orxRead(s, &c, 1), 0);
  EXPECT_EQ(block(s)->errorState, 0);
  EXPECT_EQ(orxSeek(s, 19999, 0), 19999);
  EXPECT_EQ(orxRead(s, &c, 1), 1);
  EXPECT_EQ(c, bytes[19999]);

  EXPECT_EQ(orxSeek(s, 20001, 0), -1);
  EXPECT_EQ(block(s)->errorState, -1);
  EXPECT_EQ(orxSeek(s, -1, 0), -1);
  EXPECT_EQ(orxSeek(s, 5, 5), -1);
  EXPECT_EQ(orxSeek(s, -20001, 1), -1);
  // errorState does not stop reads.
  EXPECT_EQ(orxSeek(s, 12345, 0), 12345);
  EXPECT_EQ(orxRead(s, &c, 1), 1);
  EXPECT_EQ(c, bytes[12345]);
  EXPECT_EQ(orxSeek(s, -10, 1), 12336);
  EXPECT_EQ(orxRead(s, &c, 1), 1);
  EXPECT_EQ(c, bytes[12336]);
  EXPECT_EQ(orxSeek(s, -100, 2), 19900);
  EXPECT_EQ(orxRead(s, &c, 1), 1);
  EXPECT_EQ(c, bytes[19900]);
  orxClose(s);
}

TEST(FileSeek, InsideTheWindowCostsNoIoAndJustOutsideRefills) {
  CookieFile cookie(NonZeroPattern(3 * kWindow));
  void *s = wrap(cookie.file);
  ASSERT_NE(s, nullptr);
  std::vector<unsigned char> got(10);
  ASSERT_EQ(orxRead(s, got.data(), 10), 10);  // loads the window [0, 12288)
  cookie.resetCounts();
  for (int32_t offset : {0, 1, 5000, kWindow - 1}) {
    EXPECT_EQ(orxSeek(s, offset, 0), offset);
    ASSERT_EQ(orxRead(s, got.data(), 1), 1);
    EXPECT_EQ(got[0], cookie.data[offset]);
  }
  EXPECT_EQ(cookie.reads + cookie.seeks + cookie.writes, 0);

  // One past the window: a positioning and one refill there.
  EXPECT_EQ(orxSeek(s, kWindow, 0), kWindow);
  EXPECT_EQ(block(s)->bufferStart, kWindow);
  EXPECT_EQ(cookie.writes, 0);
  EXPECT_GE(cookie.reads, 1);
  ASSERT_EQ(orxRead(s, got.data(), 1), 1);
  EXPECT_EQ(got[0], cookie.data[kWindow]);
  // And back just before it.
  EXPECT_EQ(orxSeek(s, kWindow - 1, 0), kWindow - 1);
  EXPECT_EQ(block(s)->bufferStart, kWindow - 1);
  ASSERT_EQ(orxRead(s, got.data(), 2), 2);
  EXPECT_EQ(got[0], cookie.data[kWindow - 1]);
  EXPECT_EQ(got[1], cookie.data[kWindow]);
  EXPECT_EQ(orxClose(s), 0);
  EXPECT_EQ(cookie.writes, 0) << "a clean window is never written back";
}

TEST(FileWrite, PiecesAroundTheWindowSize) {
  TempDir dir;
  for (int32_t n : {kWindow - 1, kWindow, kWindow + 1, 2 * kWindow + 1}) {
    SCOPED_TRACE(n);
    const std::string path = dir.file("w" + std::to_string(n));
    const std::vector<unsigned char> bytes = NonZeroPattern(static_cast<size_t>(n));
    void *s = orxOpen(path.c_str(), nullptr, ORX_MODE_CREATE | ORX_MODE_WRITE);
    ASSERT_NE(s, nullptr);
    ASSERT_EQ(orxWrite(s, bytes.data(), n), n);
    // A full window is written back only when a further byte needs room.
    EXPECT_EQ(fileSize(path), (n - 1) / kWindow * kWindow);
    EXPECT_EQ(orxSeek(s, 0, 1), n);
    EXPECT_EQ(orxClose(s), 0);
    EXPECT_EQ(contents(path), bytes);
  }
}

TEST(FileWrite, DirtyWindowIsWrittenBackExactlyOnce) {
  CookieFile cookie;
  void *s = wrap(cookie.file);
  const std::vector<unsigned char> bytes = NonZeroPattern(kWindow + 1);
  ASSERT_EQ(orxWrite(s, bytes.data(), 100), 100);
  // Tells and seeks inside the window write nothing back.
  EXPECT_EQ(orxSeek(s, 0, 1), 100);
  EXPECT_EQ(orxSeek(s, 50, 0), 50);
  EXPECT_EQ(orxSeek(s, 0, 1), 50);
  EXPECT_EQ(cookie.writes, 0);
  ASSERT_EQ(orxWrite(s, bytes.data() + 50, kWindow + 1 - 50), kWindow + 1 - 50);
  EXPECT_EQ(cookie.bytesWritten, static_cast<size_t>(kWindow)) << "one full window during the write";
  EXPECT_EQ(cookie.writeOffsets, std::vector<long>{0});
  EXPECT_EQ(FlushOrxIO(s), 1) << "the one byte left in the window";
  EXPECT_EQ(FlushOrxIO(s), 0) << "a clean window";
  EXPECT_EQ(orxClose(s), 0);
  EXPECT_EQ(cookie.bytesWritten, static_cast<size_t>(kWindow + 1));
  EXPECT_EQ(cookie.writeOffsets, (std::vector<long>{0, kWindow}));
  EXPECT_EQ(cookie.data, bytes);
}

TEST(FileWrite, RepositioningAndRefillWriteBackFirst) {
  CookieFile cookie(NonZeroPattern(3 * kWindow));
  const std::vector<unsigned char> original = cookie.data;
  void *s = wrap(cookie.file);
  unsigned char got[4];
  // A write, then a seek outside the window: written back once, before the move.
  ASSERT_EQ(orxWrite(s, "AB", 2), 2);
  EXPECT_EQ(orxSeek(s, 2 * kWindow, 0), 2 * kWindow);
  EXPECT_EQ(cookie.bytesWritten, 2u);
  ASSERT_EQ(orxRead(s, got, 1), 1);
  EXPECT_EQ(got[0], original[2 * kWindow]);
  // A write into a loaded window, then reads past its end: the refill writes
  // the whole window back once.
  EXPECT_EQ(orxSeek(s, kWindow - 2, 0), kWindow - 2);
  ASSERT_EQ(orxWrite(s, "CD", 2), 2);
  std::vector<unsigned char> rest(kWindow - 1);
  ASSERT_EQ(orxRead(s, rest.data(), kWindow - 1), kWindow - 1);
  EXPECT_EQ(cookie.bytesWritten, 2u + kWindow);
  EXPECT_EQ(rest[0], original[kWindow]);
  EXPECT_EQ(rest[kWindow - 2], original[2 * kWindow - 2]);
  EXPECT_EQ(orxClose(s), 0);
  std::vector<unsigned char> expected = original;
  expected[0] = 'A';
  expected[1] = 'B';
  expected[kWindow - 2] = 'C';
  expected[kWindow - 1] = 'D';
  EXPECT_EQ(cookie.data, expected);
  EXPECT_EQ(cookie.bytesWritten, 2u + kWindow) << "the close finds a clean window";
}

TEST(FileWrite, UpdateChangesExactlyTheBytesWritten) {
  TempDir dir;
  const std::vector<unsigned char> bytes = NonZeroPattern(20000);
  const std::string path = dir.write("f", bytes);
  void *s = orxOpen(path.c_str(), nullptr, ORX_MODE_UPDATE);
  std::vector<unsigned char> got(20000);
  ASSERT_EQ(orxRead(s, got.data(), 20000), 20000);
  EXPECT_EQ(orxSeek(s, 15000, 0), 15000);
  ASSERT_EQ(orxWrite(s, "xyz", 3), 3);
  EXPECT_EQ(orxClose(s), 0);
  std::vector<unsigned char> expected = bytes;
  std::memcpy(expected.data() + 15000, "xyz", 3);
  EXPECT_EQ(contents(path), expected);
}

// FlushOrxIO on a window that holds file bytes beyond the stream's position
// (a write after a seek or a read into the file) writes the window back, but
// the stream stays where it was: the next read gives the file's bytes there
// and the next write lands there.
TEST(FileWrite, FlushKeepsThePositionInsideALoadedWindow) {
  TempDir dir;
  const std::vector<unsigned char> bytes = NonZeroPattern(30000);
  for (bool thenWrite : {false, true}) {
    SCOPED_TRACE(thenWrite ? "write after the flush" : "read after the flush");
    const std::string path = dir.write("f", bytes);
    void *s = orxOpen(path.c_str(), nullptr, ORX_MODE_UPDATE);
    ASSERT_NE(s, nullptr);
    ASSERT_EQ(orxSeek(s, 100, 0), 100);
    ASSERT_EQ(orxWrite(s, "A", 1), 1);
    EXPECT_GE(FlushOrxIO(s), 1);
    EXPECT_EQ(orxSeek(s, 0, 1), 101);
    std::vector<unsigned char> expected = bytes;
    expected[100] = 'A';
    if (thenWrite) {
      ASSERT_EQ(orxWrite(s, "B", 1), 1);
      expected[101] = 'B';
    } else {
      unsigned char c = 0;
      ASSERT_EQ(orxRead(s, &c, 1), 1);
      EXPECT_EQ(c, bytes[101]);
    }
    EXPECT_EQ(orxClose(s), 0);
    EXPECT_EQ(contents(path), expected);
  }
}

TEST(FileWrite, SeekingPastTheEndLeavesZerosBetween) {
  TempDir dir;
  const std::string path = dir.file("f");
  void *s = orxOpen(path.c_str(), nullptr, ORX_MODE_WRITE);
  ASSERT_EQ(orxWrite(s, "ab", 2), 2);
  EXPECT_EQ(orxSeek(s, 20000, 0), 20000) << "a writable stream may pass its size";
  ASSERT_EQ(orxWrite(s, "cd", 2), 2);
  EXPECT_EQ(orxSeek(s, 0, 2), 20002);
  EXPECT_EQ(orxClose(s), 0);
  std::vector<unsigned char> expected(20002, 0);
  expected[0] = 'a';
  expected[1] = 'b';
  expected[20000] = 'c';
  expected[20001] = 'd';
  EXPECT_EQ(contents(path), expected);
}

TEST(FileWrite, FailedWriteBackSetsErrorStateAndLaterFullWritesAreRefused) {
  TempDir dir;
  const std::vector<unsigned char> bytes = NonZeroPattern(2 * kWindow);
  const std::string path = dir.write("f", bytes);
  void *s = orxOpen(path.c_str(), nullptr, ORX_MODE_READ);  // "r": the write-back must fail
  ASSERT_NE(s, nullptr);
  const std::vector<unsigned char> junk(kWindow + 1, 'j');
  EXPECT_EQ(orxWrite(s, junk.data(), kWindow + 1), -1);
  EXPECT_EQ(block(s)->errorState, -1);
  EXPECT_EQ(block(s)->dirty, 1u) << "the window keeps its bytes";
  EXPECT_EQ(orxSeek(s, 0, 1), kWindow);

  const OrxStream before = *block(s);
  EXPECT_EQ(orxWrite(s, junk.data(), 1), 0) << "the window is full";
  EXPECT_EQ(std::memcmp(block(s), &before, sizeof before), 0) << "the stream is unchanged";
  EXPECT_EQ(orxSeek(s, 0, 1), kWindow);
  EXPECT_EQ(orxClose(s), -1);
  EXPECT_EQ(contents(path), bytes);
}

TEST(FileWrite, RefusalAfterFailureTouchesNoByteOfTheWindow) {
  CookieFile cookie;
  void *s = wrap(cookie.file);
  cookie.failWrites = true;
  ASSERT_EQ(orxWrite(s, "abc", 3), 3);
  // The failed flush keeps "abc" in the window, and the rest of the test depends on those bytes
  // surviving.
  EXPECT_EQ(FlushOrxIO(s), -1);
  EXPECT_EQ(block(s)->errorState, -1);
  // Writes that fit in the window are still taken.
  EXPECT_EQ(orxSeek(s, 1, 0), 1);
  ASSERT_EQ(orxWrite(s, "B", 1), 1);
  // One that would fill it is refused before it copies anything.
  EXPECT_EQ(orxSeek(s, 0, 0), 0);
  const std::vector<unsigned char> big(kWindow + 1, 'z');
  // The result is 0, not a partial count, and the position stays at 0. Had any 'z' been copied
  // before the refusal, the final contents would show it.
  EXPECT_EQ(orxWrite(s, big.data(), kWindow + 1), 0);
  EXPECT_EQ(orxSeek(s, 0, 1), 0);
  cookie.failWrites = false;
  // The close succeeds because its own write-back does; the earlier failure doesn't make it return
  // -1.
  EXPECT_EQ(orxClose(s), 0) << "the close writes the window back";
  EXPECT_EQ(cookie.data, (std::vector<unsigned char>{'a', 'B', 'c'}));
}

TEST(FileRead, RefillThatCannotPositionFails) {
  CookieFile cookie(NonZeroPattern(100));
  void *s = wrap(cookie.file);
  cookie.failSeeks = true;
  unsigned char c;
  EXPECT_EQ(FillOrxIOBuf(s), -1);
  EXPECT_EQ(orxRead(s, &c, 1), -1);
  EXPECT_EQ(block(s)->errorState, -1);
  cookie.failSeeks = false;
  EXPECT_EQ(orxRead(s, &c, 1), 1) << "the error state does not stop reads";
  EXPECT_EQ(c, cookie.data[0]);
  EXPECT_EQ(FillOrxIOBuf(s), 0) << "the end of the file";
  orxClose(s);
}

TEST(FileSeek, BadOriginLeavesThePositionAndTheWindow) {
  for (int32_t origin : {3, 5, -1}) {
    SCOPED_TRACE(origin);
    CookieFile cookie;
    void *s = wrap(cookie.file);
    ASSERT_EQ(orxWrite(s, "abcdef", 6), 6);
    EXPECT_EQ(orxSeek(s, 2, 0), 2);
    cookie.resetCounts();
    const OrxStream before = *block(s);
    EXPECT_EQ(orxSeek(s, 0, origin), -1);
    EXPECT_EQ(block(s)->errorState, -1);
    EXPECT_EQ(cookie.reads + cookie.writes + cookie.seeks, 0);
    OrxStream expected = before;
    expected.errorState = -1;
    EXPECT_EQ(std::memcmp(block(s), &expected, sizeof expected), 0) << "only errorState changes";
    // The next write lands at the position the stream had.
    ASSERT_EQ(orxWrite(s, "X", 1), 1);
    EXPECT_EQ(orxClose(s), 0);
    EXPECT_EQ(cookie.data, (std::vector<unsigned char>{'a', 'b', 'X', 'd', 'e', 'f'}));
  }
}

TEST(FileWrite, AfterAReadThatEndsAtTheEndOfAFullWindow) {
  // A read that uses up a whole clean window leaves it full; a write there
  // goes on in an empty window at the next offset. Each writer is checked
  // for the bytes it puts on the stream.
  struct Writer {
    const char *name;
    std::vector<unsigned char> bytes;  // what lands on the stream
    int32_t (*write)(void *);          // returns the call's result
    int32_t result;
  };
  static const std::vector<unsigned char> big = NonZeroPattern(20000, 9);
  const Writer writers[] = {
      {"orxWrite", {'W', 'X', 'Y', 'Z'}, [](void *s) { return orxWrite(s, "WXYZ", 4); }, 4},
      {"orxWriteLine", {'l', 'n', '\n'}, [](void *s) { return orxWriteLine(s, "ln", 2); }, 2},
      {"orxWriteLong",
       {1, 0, 0, 0, 2, 0, 0, 0},
       [](void *s) {
         const int32_t values[2] = {1, 2};
         return orxWriteLong(s, values, 2);
       },
       2},
      {"20000 bytes", big, [](void *s) { return orxWrite(s, big.data(), 20000); }, 20000},
  };
  const std::vector<std::vector<int32_t>> readPlans = {
      {kWindow}, {4096, 4096, 4096}, {kWindow - 1, 1}, {20000, 2 * kWindow - 20000}};
  TempDir dir;
  for (size_t fileSize : {size_t{kWindow}, size_t{30000}}) {
    const std::vector<unsigned char> original = NonZeroPattern(fileSize);
    for (const std::vector<int32_t> &plan : readPlans) {
      int32_t end = 0;
      for (int32_t n : plan) end += n;
      if (end > static_cast<int32_t>(fileSize)) continue;
      for (const Writer &w : writers) {
        SCOPED_TRACE(testing::Message() << fileSize << " bytes, read to " << end << ", " << w.name);
        const std::string path = dir.write("f", original);
        void *s = orxOpen(path.c_str(), nullptr, ORX_MODE_UPDATE);
        ASSERT_NE(s, nullptr);
        std::vector<unsigned char> got(static_cast<size_t>(end));
        int32_t at = 0;
        for (int32_t n : plan) {
          ASSERT_EQ(orxRead(s, got.data() + at, n), n);
          at += n;
        }
        ASSERT_EQ(orxWrite(s, nullptr, 0), 0);
        ASSERT_EQ(w.write(s), w.result);
        const int32_t after = end + static_cast<int32_t>(w.bytes.size());
        EXPECT_EQ(orxSeek(s, 0, 1), after);
        // The file's own bytes follow, unchanged.
        unsigned char next = 0;
        if (after < static_cast<int32_t>(fileSize)) {
          ASSERT_EQ(orxRead(s, &next, 1), 1);
          EXPECT_EQ(next, original[static_cast<size_t>(after)]);
        }
        EXPECT_EQ(block(s)->errorState, 0);
        EXPECT_EQ(orxClose(s), 0);
        std::vector<unsigned char> expected = original;
        if (expected.size() < static_cast<size_t>(after)) expected.resize(static_cast<size_t>(after));
        std::copy(w.bytes.begin(), w.bytes.end(), expected.begin() + end);
        EXPECT_EQ(contents(path), expected);
      }
    }
  }
}

TEST(FileWrite, AfterAFullWindowOnAReadOnlyStreamEndsWithAFailedClose) {
  // The same write on a stream opened with mode 0 is taken into the window;
  // its write-back then fails, and the file keeps its bytes.
  TempDir dir;
  const std::vector<unsigned char> original = NonZeroPattern(30000);
  const std::string path = dir.write("f", original);
  void *s = orxOpen(path.c_str(), nullptr, ORX_MODE_READ);
  std::vector<unsigned char> got(kWindow);
  ASSERT_EQ(orxRead(s, got.data(), kWindow), kWindow);
  EXPECT_EQ(orxWrite(s, "WXYZ", 4), 4);
  EXPECT_EQ(orxSeek(s, 0, 1), kWindow + 4);
  EXPECT_EQ(orxClose(s), -1);
  EXPECT_EQ(contents(path), original);
}

TEST(FileRead, RefillAfterAFailedWriteBackReadsAtTheStreamsPosition) {
  // The written bytes are lost: the read that found out fails (errorState
  // says so too), and the stream goes on with the file's bytes at its own
  // offset, never those of the window's start.
  TempDir dir;
  const std::string path = dir.write("f", {'a', 'b', 'c', 'd', 'e', 'f', 'g', 'h', 'i'});
  void *s = orxOpen(path.c_str(), nullptr, ORX_MODE_READ);
  ASSERT_EQ(orxWrite(s, "WXYZ", 4), 4);
  char got[5] = {};
  EXPECT_EQ(orxRead(s, got, 4), -1) << "the lost write is reported";
  ASSERT_EQ(orxRead(s, got, 4), 4);
  EXPECT_STREQ(got, "efgh");
  EXPECT_EQ(block(s)->errorState, -1);
  EXPECT_EQ(orxSeek(s, 0, 1), 8);
  EXPECT_EQ(orxRead(s, got, 4), 1);
  EXPECT_EQ(got[0], 'i');
  EXPECT_EQ(orxSeek(s, 0, 0), 0);
  ASSERT_EQ(orxRead(s, got, 4), 4);
  EXPECT_STREQ(got, "abcd") << "the file was never changed";
  // A seek out of the window that cannot write it back reports the loss
  // too, and still moves.
  ASSERT_EQ(orxSeek(s, 20000, 0), -1) << "past the size of a read-only stream";
  ASSERT_EQ(orxWrite(s, "WX", 2), 2);
  EXPECT_EQ(orxSeek(s, 7, 2), -1) << "the window's bytes are lost";
  EXPECT_EQ(orxSeek(s, 0, 1), 16);
  orxClose(s);

  // The same after a whole window was written back: the next window starts
  // empty at 12,288 and takes 5 bytes; then the system refuses writes.
  CookieFile cookie(NonZeroPattern(30000));
  const std::vector<unsigned char> original = cookie.data;
  void *w = wrap(cookie.file);
  const std::vector<unsigned char> junk(kWindow + 5, 'j');
  ASSERT_EQ(orxWrite(w, junk.data(), kWindow + 5), kWindow + 5);
  cookie.failWrites = true;
  std::vector<unsigned char> bytes(10);
  EXPECT_EQ(orxRead(w, bytes.data(), 10), -1) << "the lost write is reported";
  ASSERT_EQ(orxRead(w, bytes.data(), 10), 10);
  EXPECT_EQ(bytes, std::vector<unsigned char>(original.begin() + kWindow + 5, original.begin() + kWindow + 15));
  EXPECT_EQ(block(w)->errorState, -1);
  EXPECT_EQ(orxSeek(w, 0, 1), kWindow + 15);
  EXPECT_EQ(orxClose(w), 0) << "the window was dropped; nothing is left to write back";
  std::vector<unsigned char> expected = original;
  std::fill(expected.begin(), expected.begin() + kWindow, 'j');
  EXPECT_EQ(cookie.data, expected);
}

TEST(FileRead, FailingSystemReadIsAnErrorNotTheEnd) {
  // A directory opens with "r", but reading it fails.
  TempDir dir;
  void *d = orxOpen(dir.file("").c_str(), nullptr, ORX_MODE_READ);
  ASSERT_NE(d, nullptr);
  unsigned char c;
  EXPECT_EQ(orxRead(d, &c, 1), -1);
  EXPECT_EQ(block(d)->errorState, -1);
  EXPECT_EQ(FillOrxIOBuf(d), -1);
  orxClose(d);

  // A read that fails in the middle of a file: -1, the stream's position is
  // past the bytes copied before the failed refill, and once the system
  // reads again the stream goes on from there.
  CookieFile cookie(NonZeroPattern(30000));
  void *s = wrap(cookie.file);
  std::vector<unsigned char> got(20000);
  ASSERT_EQ(orxRead(s, got.data(), 100), 100);
  cookie.failReads = true;
  EXPECT_EQ(orxRead(s, got.data(), 20000), -1);
  EXPECT_EQ(block(s)->errorState, -1);
  EXPECT_EQ(orxSeek(s, 0, 1), kWindow);
  EXPECT_EQ(block(s)->bufferEnd, -1) << "no byte of the failed read is kept";
  EXPECT_EQ(orxRead(s, &c, 1), -1) << "the byte-at-a-time path fails the same way";
  cookie.failReads = false;
  ASSERT_EQ(orxRead(s, &c, 1), 1);
  EXPECT_EQ(c, cookie.data[kWindow]);
  // A seek into a stretch the system cannot read fails too.
  cookie.failReads = true;
  EXPECT_EQ(orxSeek(s, 25000, 0), -1);
  orxClose(s);
}

TEST(UnxSeek, ReportsThePositionOrFailure) {
  FILE *f = std::tmpfile();
  std::fputs("0123456789", f);
  // These calls act on a plain FILE * with no window. Each successful one sets the start of the
  // next: 3, then 3 + 2 = 5, then 10 - 1 = 9.
  EXPECT_EQ(unxSeek(f, 3, 0), 3);
  EXPECT_EQ(unxSeek(f, 2, 1), 5);
  EXPECT_EQ(unxSeek(f, -1, 2), 9);
  // 9 - 20 would fall before the start of the file.
  EXPECT_EQ(unxSeek(f, -20, 1), -1);
  EXPECT_EQ(unxSeek(f, 0, 7), -1);
  std::fclose(f);
}

}  // namespace

namespace {

// A plain model of a file and a position: what every stream call should do.
struct ModelFile {
  std::vector<unsigned char> data;
  size_t position = 0;

  std::vector<unsigned char> read(size_t n) {
    const size_t from = std::min(position, data.size());
    const size_t take = std::min(n, data.size() - from);
    position += take;
    return std::vector<unsigned char>(data.begin() + static_cast<long>(from),
                                      data.begin() + static_cast<long>(from + take));
  }
  void write(const std::vector<unsigned char> &bytes) {
    if (data.size() < position + bytes.size()) data.resize(position + bytes.size(), 0);
    std::copy(bytes.begin(), bytes.end(), data.begin() + static_cast<long>(position));
    position += bytes.size();
  }
};

TEST(FileStream, RandomTransfersAgreeWithAPlainFile) {
  // Reads, writes and seeks of every size that matters to the window (one
  // byte, a piece, a whole window, to the window's exact end, across
  // several windows) mixed at random on an updated and on a created file;
  // every read and, after the close, the whole file must equal the model.
  TempDir dir;
  for (unsigned seed = 1; seed <= 6; ++seed) {
    const bool create = seed % 2 == 0;
    SCOPED_TRACE(testing::Message() << "seed " << seed << (create ? ", created" : ", updated"));
    ModelFile model;
    if (!create) model.data = NonZeroPattern(3 * kWindow + 100, seed);
    const std::string path = dir.write("f", model.data);
    void *s = orxOpen(path.c_str(), nullptr, create ? ORX_MODE_CREATE | ORX_MODE_WRITE : ORX_MODE_UPDATE);
    ASSERT_NE(s, nullptr);
    uint32_t x = seed * 2654435761u;
    auto next = [&x](uint32_t bound) {
      x = x * 1103515245u + 12345u;
      return (x >> 8) % bound;
    };
    for (int step = 0; step < 1500; ++step) {
      const OrxStream *b = block(s);
      const int32_t toWindowEnd = b->bufferStart + b->bufferLast + 1 - (b->bufferStart + b->bufferPos);
      const int32_t sizes[] = {1, 4096, kWindow, toWindowEnd > 0 ? toWindowEnd : 1,
                               static_cast<int32_t>(1 + next(3 * kWindow))};
      const int32_t n = sizes[next(5)];
      const uint32_t op = next(10);
      SCOPED_TRACE(testing::Message() << "step " << step << ", op " << op << ", n " << n);
      if (op < 4) {
        std::vector<unsigned char> got(static_cast<size_t>(n));
        const std::vector<unsigned char> expected = model.read(static_cast<size_t>(n));
        ASSERT_EQ(orxRead(s, got.data(), n), static_cast<int32_t>(expected.size()));
        got.resize(expected.size());
        ASSERT_EQ(got, expected);
      } else if (op < 8) {
        const std::vector<unsigned char> bytes = NonZeroPattern(static_cast<size_t>(n), seed + static_cast<unsigned>(step));
        ASSERT_EQ(orxWrite(s, bytes.data(), n), n);
        model.write(bytes);
      } else {
        // A seek to a valid place: from the start, from here, or from the end.
        const uint32_t origin = next(3);
        const int64_t length = static_cast<int64_t>(model.data.size());
        int64_t target = next(static_cast<uint32_t>(length + kWindow + 1));
        int64_t offset = origin == 0 ? target : origin == 1 ? target - static_cast<int64_t>(model.position)
                                                            : target - length;
        ASSERT_EQ(orxSeek(s, static_cast<int32_t>(offset), static_cast<int32_t>(origin)), target);
        model.position = static_cast<size_t>(target);
      }
      ASSERT_EQ(orxSeek(s, 0, 1), static_cast<int32_t>(model.position));
    }
    EXPECT_EQ(block(s)->errorState, 0);
    EXPECT_EQ(orxClose(s), 0);
    // A seek past the end that nothing was written after does not lengthen the file.
    EXPECT_EQ(contents(path), model.data);
  }
}

}  // namespace
