// Memory streams: the owner's block as the window, its terminator convention,
// growth and the owner's pointer variable, and the positioning rules.
#include "helpers.h"
#include "streams/streams.h"

using namespace streamtest;

namespace {

// A caller's movable block and the variable holding its data address.
struct OwnedBlock {
  // The stream is given the address of this variable and stores the new data address here when it
  // grows the block. Handle and size are therefore derived from it on each call instead of being
  // cached.
  void *data = nullptr;
  explicit OwnedBlock(std::vector<unsigned char> bytes) : OwnedBlock(bytes.size()) {
    if (!bytes.empty()) std::memcpy(data, bytes.data(), bytes.size());
  }
  explicit OwnedBlock(size_t size) { data = GlobalLock(GlobalAlloc(GMEM_ORX, static_cast<uint32_t>(size))); }
  ~OwnedBlock() { GlobalFree(GlobalHandle(data)); }
  void *handle() const { return GlobalHandle(data); }
  uint32_t size() const { return GlobalSize(handle()); }
  std::vector<unsigned char> bytes() const {
    const auto *p = static_cast<const unsigned char *>(data);
    return std::vector<unsigned char>(p, p + size());
  }
  // The descriptor points into this object, which must stay in place and outlive the stream. With
  // growBy 0 the block keeps its size.
  OrxSource source(intptr_t growBy = 0) {
    OrxSource s{};
    s.owner = reinterpret_cast<intptr_t>(&data);
    s.blockSize = size();
    s.growBy = growBy;
    return s;
  }
};

// Reads from the current position, up to 1000 bytes. A failed read gives an empty vector, just
// like a stream with no data.
std::vector<unsigned char> readAll(void *s) {
  std::vector<unsigned char> got(1000);
  const int32_t n = orxRead(s, got.data(), 1000);
  got.resize(n < 0 ? 0 : static_cast<size_t>(n));
  return got;
}

TEST(MemoryOpen, TrailingZerosAndTheTerminatorAreNotData) {
  using Bytes = std::vector<unsigned char>;
  // The length is found from the end of the block: trailing zeros are skipped, then one non-zero
  // byte is dropped as the terminator. In the second case 8 bytes shrink to 5 at the 0xFF and then
  // to 4, so the zeros before it survive.
  struct Case {
    Bytes block;
    Bytes data;
  } cases[] = {
      {{1, 2, 3, 4, 5, 6, 7, 0xFF, 0, 0}, {1, 2, 3, 4, 5, 6, 7}},
      {{1, 2, 0, 0, 0xFF, 0, 0, 0}, {1, 2, 0, 0}},  // zeros in the data stay
      {{9, 8, 7, 6, 5}, {9, 8, 7, 6}},              // a last non-zero byte is the terminator
      {{0xFF}, {}},
      {{0, 0, 0, 0}, {}},
      {{}, {}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.block));
    OwnedBlock owned(c.block);
    // Built anew for each case because a reading open overwrites blockSize.
    OrxSource source = owned.source();
    void *s = orxOpen(nullptr, &source, ORX_MODE_READ);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(source.blockSize, static_cast<intptr_t>(c.data.size())) << "the descriptor gets the length";
    EXPECT_EQ(block(s)->buffer, owned.handle());
    EXPECT_EQ(block(s)->fillPos, -1);
    EXPECT_EQ(block(s)->ownBuffer, 0u);
    EXPECT_EQ(block(s)->lineFormat, 2);
    // The size field is the offset of the last data byte, not a count: 7 bytes give 6 and an empty
    // stream gives -1.
    EXPECT_EQ(block(s)->size, static_cast<int32_t>(c.data.size()) - 1);
    EXPECT_EQ(orxSeek(s, 0, 2), static_cast<int32_t>(c.data.size()));
    // Going back by the whole length also rewinds the stream for readAll.
    EXPECT_EQ(orxSeek(s, -static_cast<int32_t>(c.data.size()), 2), 0);
    EXPECT_EQ(readAll(s), c.data);
    EXPECT_EQ(orxClose(s), 0);
    EXPECT_EQ(owned.bytes(), c.block) << "a read-only stream leaves the block alone";
  }
}

TEST(MemoryOpen, DescriptorCannotClaimMoreThanTheBlock) {
  OwnedBlock owned({1, 2, 3, 0xFF});
  OrxSource source = owned.source();
  // The claim of a megabyte is cut to the real 4 bytes, and the terminator then comes off, leaving
  // 3.
  source.blockSize = 1 << 20;
  void *s = orxOpen(nullptr, &source, ORX_MODE_READ);
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(source.blockSize, 3);
  orxClose(s);
  // A negative size is refused outright instead of being cut to fit.
  source.blockSize = -1;
  EXPECT_EQ(orxOpen(nullptr, &source, ORX_MODE_READ), nullptr);
}

TEST(MemoryWrite, TerminatorRoundTripAndGrowth) {
  // Data that ends in zero bytes comes back whole.
  const std::vector<unsigned char> data = {'d', 'a', 't', 'a', 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 0, 0};
  // The 20 bytes overflow this 16-byte block, so the write has to grow it by one 16-byte step to
  // 32.
  OwnedBlock owned(16);
  OrxSource source = owned.source(16);
  void *s = orxOpen(nullptr, &source, ORX_MODE_CREATE | ORX_MODE_WRITE);
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(source.blockSize, 16) << "a creating open leaves the descriptor";
  // Both fields are inclusive offsets: -1 means nothing has been written yet, and 15 is the last
  // byte of the capacity.
  EXPECT_EQ(block(s)->bufferEnd, -1);
  EXPECT_EQ(block(s)->bufferLast, 15);
  ASSERT_EQ(orxWrite(s, data.data(), 20), 20);
  // The terminator is added by the close, so the block is compared only afterwards.
  EXPECT_EQ(orxClose(s), 0);
  ASSERT_EQ(owned.size(), 32u);
  std::vector<unsigned char> expected(32, 0);
  std::memcpy(expected.data(), data.data(), 20);
  // This byte marks where the data ends. Without it the zeros at 18 and 19 would be taken for
  // padding when the block is opened again.
  expected[20] = 0xFF;
  EXPECT_EQ(owned.bytes(), expected);

  OrxSource again = owned.source();
  void *r = orxOpen(nullptr, &again, ORX_MODE_READ);
  EXPECT_EQ(again.blockSize, 20);
  EXPECT_EQ(readAll(r), data);
  orxClose(r);
}

TEST(MemoryWrite, OneWriteGrowsByWholeStepsAndTellsTheOwner) {
  OwnedBlock owned(16);
  void *const original = owned.data;
  OrxSource source = owned.source(16);
  void *s = orxOpen(nullptr, &source, ORX_MODE_CREATE | ORX_MODE_WRITE);
  const std::vector<unsigned char> bytes = NonZeroPattern(40);
  ASSERT_EQ(orxWrite(s, bytes.data(), 40), 40);
  EXPECT_NE(owned.data, original) << "the block was reallocated";
  EXPECT_EQ(block(s)->buffer, owned.handle());
  EXPECT_EQ(owned.size(), 48u);
  EXPECT_EQ(block(s)->bufferLast, 47);
  EXPECT_EQ(block(s)->bufferEnd, 39);
  EXPECT_EQ(std::memcmp(owned.data, bytes.data(), 40), 0);
  EXPECT_EQ(FlushOrxIO(s), 1) << "an explicit write-back grows by one step";
  EXPECT_EQ(owned.size(), 64u);
  EXPECT_EQ(orxClose(s), 0);
  EXPECT_EQ(static_cast<unsigned char *>(owned.data)[40], 0xFF);
}

TEST(MemoryWrite, BlockThatCannotGrowRefusesWritesPastItsCapacity) {
  OwnedBlock owned(8);
  OrxSource source = owned.source(0);
  void *s = orxOpen(nullptr, &source, ORX_MODE_CREATE | ORX_MODE_WRITE);
  void *const address = owned.data;
  ASSERT_EQ(orxWrite(s, "abcde", 5), 5);
  // A write that does not fit is refused whole, although 3 of its 4 bytes would have had room.
  EXPECT_EQ(orxWrite(s, "fghi", 4), 0) << "9 bytes do not fit 8";
  EXPECT_EQ(orxSeek(s, 0, 1), 5) << "nothing was taken";
  EXPECT_EQ(orxWrite(s, "fgh", 3), 3) << "exactly the capacity fits";
  EXPECT_EQ(FlushOrxIO(s), 0);
  EXPECT_EQ(owned.data, address);
  EXPECT_EQ(owned.size(), 8u);
  EXPECT_EQ(orxClose(s), -1) << "no room for the terminator";
  // The close reports failure, yet all eight data bytes remain and none is sacrificed for the
  // terminator.
  EXPECT_EQ(owned.bytes(), (std::vector<unsigned char>{'a', 'b', 'c', 'd', 'e', 'f', 'g', 'h'}));
}

TEST(MemoryWrite, AfterAReadToTheEndOfAFullBlock) {
  // Read to the end of its data, an updated block's capacity is used up: a
  // write grows it or, without a growth step, is refused; it never spins.
  struct Case {
    intptr_t growBy;
    int32_t result, position, close;
    std::vector<unsigned char> data;
  } cases[] = {
      {4, 2, 6, 0, {1, 2, 3, 4, 'A', 'B'}},
      {0, 0, 4, -1, {1, 2, 3, 4}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.growBy);
    OwnedBlock owned(std::vector<unsigned char>{1, 2, 3, 4, 0xFF});
    OrxSource source = owned.source(c.growBy);
    void *s = orxOpen(nullptr, &source, ORX_MODE_UPDATE);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(readAll(s).size(), 4u);
    EXPECT_EQ(orxWrite(s, "AB", 2), c.result);
    EXPECT_EQ(orxSeek(s, 0, 1), c.position);
    EXPECT_EQ(orxSeek(s, 0, 0), 0);
    EXPECT_EQ(readAll(s), c.data);
    EXPECT_EQ(orxClose(s), c.close);
  }
}

TEST(MemorySeek, BadOriginLeavesThePosition) {
  OwnedBlock owned(16);
  OrxSource source = owned.source(16);
  void *s = orxOpen(nullptr, &source, ORX_MODE_CREATE | ORX_MODE_WRITE);
  ASSERT_EQ(orxWrite(s, "abcdef", 6), 6);
  EXPECT_EQ(orxSeek(s, 2, 0), 2);
  EXPECT_EQ(orxSeek(s, 0, 7), -1);
  EXPECT_EQ(block(s)->errorState, -1);
  EXPECT_EQ(orxSeek(s, 0, 1), 2);
  ASSERT_EQ(orxWrite(s, "X", 1), 1);
  EXPECT_EQ(std::memcmp(owned.data, "abXdef", 6), 0);
  orxClose(s);
}

TEST(MemoryWrite, BlockThatCannotGrowIsNotRepositionedPastItsCapacity) {
  OwnedBlock owned(8);
  OrxSource source = owned.source(0);
  void *s = orxOpen(nullptr, &source, ORX_MODE_CREATE | ORX_MODE_WRITE);
  // Offset 7 is the last byte of the capacity. Offset 8 would need growth, so that seek fails and
  // the position stays at 7.
  EXPECT_EQ(orxSeek(s, 7, 0), 7);
  EXPECT_EQ(orxSeek(s, 8, 0), -1);
  EXPECT_EQ(block(s)->errorState, 0) << "a failed growth leaves the error state";
  EXPECT_EQ(orxSeek(s, 0, 1), 7);
  EXPECT_EQ(owned.size(), 8u);
  orxClose(s);
}

TEST(MemoryWrite, GrowthBeyondTheOffsetRangeFails) {
  OwnedBlock owned(16);
  void *const address = owned.data;
  OrxSource source = owned.source(0x7FFFFFF0);
  void *s = orxOpen(nullptr, &source, ORX_MODE_CREATE | ORX_MODE_WRITE);
  const std::vector<unsigned char> bytes = NonZeroPattern(17);
  EXPECT_EQ(orxWrite(s, bytes.data(), 17), -1);
  EXPECT_EQ(block(s)->errorState, -1);
  EXPECT_EQ(orxSeek(s, 0, 1), 16) << "the bytes that fit were taken";
  EXPECT_EQ(std::memcmp(owned.data, bytes.data(), 16), 0);
  EXPECT_EQ(FlushOrxIO(s), -1);
  EXPECT_EQ(owned.data, address);
  EXPECT_EQ(owned.size(), 16u);
  orxClose(s);

  OrxSource again = owned.source(0x7FFFFFF0);
  s = orxOpen(nullptr, &again, ORX_MODE_CREATE | ORX_MODE_WRITE);
  EXPECT_EQ(orxSeek(s, 100, 0), -1);
  EXPECT_EQ(block(s)->errorState, 0);
  EXPECT_EQ(owned.data, address);
  orxClose(s);
}

TEST(MemorySeek, ReadOnlyStreamStopsAtItsLastDataByte) {
  OwnedBlock owned({10, 20, 30, 40, 0xFF, 0, 0, 0});
  void *const address = owned.data;
  // The growth step is non-zero on purpose, to show that a stream opened for reading does not use
  // it.
  OrxSource source = owned.source(16);
  void *s = orxOpen(nullptr, &source, ORX_MODE_READ);
  unsigned char c;
  EXPECT_EQ(orxSeek(s, 3, 0), 3);
  // Reading the last byte moves the position to 4, a place that a seek from the start cannot
  // reach.
  EXPECT_EQ(orxRead(s, &c, 1), 1);
  EXPECT_EQ(c, 40);
  EXPECT_EQ(orxSeek(s, 0, 1), 4);
  EXPECT_EQ(orxSeek(s, 4, 0), -1) << "the data length itself is past the size";
  EXPECT_EQ(block(s)->errorState, -1);
  EXPECT_EQ(orxSeek(s, 1, 1), -1);
  EXPECT_EQ(orxSeek(s, 0, 2), 4);
  EXPECT_EQ(orxRead(s, &c, 1), 0);
  // The error state left by the failed seeks blocks neither a valid seek nor the read that
  // follows.
  EXPECT_EQ(orxSeek(s, -4, 2), 0);
  EXPECT_EQ(orxRead(s, &c, 1), 1);
  EXPECT_EQ(c, 10);
  // 4 - 5 falls before the start. The next call fails for its origin, since 9 is not one of 0, 1
  // and 2.
  EXPECT_EQ(orxSeek(s, -5, 2), -1);
  EXPECT_EQ(orxSeek(s, 3, 9), -1);
  EXPECT_EQ(orxSeek(s, 10, 2), 14) << "origin 2 is not checked against the size";
  EXPECT_EQ(orxRead(s, &c, 1), 0);
  EXPECT_EQ(FillOrxIOBuf(s), 0);
  EXPECT_EQ(owned.data, address) << "positioning never reallocated the block";
  EXPECT_EQ(orxClose(s), 0);
}

TEST(MemorySeek, PastTheCapacityGrowsTheBlock) {
  OwnedBlock owned(16);
  OrxSource source = owned.source(8);
  void *s = orxOpen(nullptr, &source, ORX_MODE_CREATE | ORX_MODE_WRITE);
  ASSERT_EQ(orxWrite(s, "ab", 2), 2);
  EXPECT_EQ(orxSeek(s, 15, 0), 15) << "inside the capacity";
  EXPECT_EQ(owned.size(), 16u);
  EXPECT_EQ(orxSeek(s, 100, 0), 100);
  // A seek grows the block to the target byte plus one step, 100 + 1 + 8 = 109, not by whole steps
  // as a write does.
  EXPECT_EQ(owned.size(), 109u);
  EXPECT_EQ(block(s)->bufferLast, 108);
  EXPECT_EQ(block(s)->buffer, owned.handle());
  ASSERT_EQ(orxWrite(s, "z", 1), 1);
  // The length follows the highest byte written, so the single byte at 100 makes it 101.
  EXPECT_EQ(orxSeek(s, 0, 2), 101);
  EXPECT_EQ(orxClose(s), 0);
  const std::vector<unsigned char> bytes = owned.bytes();
  EXPECT_EQ(bytes[0], 'a');
  EXPECT_EQ(bytes[1], 'b');
  // The skipped range reads as zeros, so a gap left by a seek holds no stale bytes.
  for (int i = 2; i < 100; ++i) ASSERT_EQ(bytes[i], 0) << i;
  EXPECT_EQ(bytes[100], 'z');
  EXPECT_EQ(bytes[101], 0xFF);
}

TEST(MemoryWrite, FarPastTheDataAfterAnEndSeek) {
  OwnedBlock owned(16);
  OrxSource source = owned.source(4);
  void *s = orxOpen(nullptr, &source, ORX_MODE_CREATE | ORX_MODE_WRITE);
  ASSERT_EQ(orxWrite(s, "a", 1), 1);
  // Data length 1 plus 1000. The block is grown by the write below: 247 steps of 4 give 1004,
  // while a growing seek would have given 1001 + 1 + 4 = 1006.
  EXPECT_EQ(orxSeek(s, 1000, 2), 1001);
  ASSERT_EQ(orxWrite(s, "b", 1), 1);
  // 16 + k * 4 covering 1002 bytes.
  EXPECT_EQ(owned.size(), 1004u);
  EXPECT_EQ(static_cast<unsigned char *>(owned.data)[1001], 'b');
  EXPECT_EQ(static_cast<unsigned char *>(owned.data)[500], 0);
  orxClose(s);
}

TEST(MemoryWrite, ErrorStateRefusesWritesThatNeedGrowth) {
  OwnedBlock owned(8);
  OrxSource source = owned.source(8);
  void *s = orxOpen(nullptr, &source, ORX_MODE_CREATE | ORX_MODE_WRITE);
  // An invalid seek is a simple way to set the error state before anything is written.
  EXPECT_EQ(orxSeek(s, -1, 0), -1);
  ASSERT_EQ(block(s)->errorState, -1);
  EXPECT_EQ(orxWrite(s, "12345678", 8), 8);
  // The step of 8 would normally make room for this byte; the error state alone stops it. The
  // write before it fitted the capacity and went through.
  EXPECT_EQ(orxWrite(s, "9", 1), 0);
  EXPECT_EQ(owned.size(), 8u);
  EXPECT_EQ(orxClose(s), -1) << "the terminator would need growth too";
}

TEST(MemoryWrite, ReadOnlyModeStillChangesTheOwnersBlock) {
  OwnedBlock owned({'a', 'b', 'c', 0xFF});
  OrxSource source = owned.source();
  void *s = orxOpen(nullptr, &source, ORX_MODE_READ);
  // The write lands in the caller's memory at once, and the old terminator at offset 3 stays as it
  // was.
  ASSERT_EQ(orxWrite(s, "X", 1), 1);
  EXPECT_EQ(orxClose(s), 0) << "mode 0 appends no terminator";
  EXPECT_EQ(owned.bytes(), (std::vector<unsigned char>{'X', 'b', 'c', 0xFF}));
}

}  // namespace

namespace {

// The transfer calls read a block's data address from its header instead of
// calling GlobalLock; both must agree for every kind of block.
TEST(BlockData, AgreesWithGlobalLock) {
  for (uint32_t size : {0u, 1u, 12288u}) {
    void *handle = GlobalAlloc(GMEM_ORX, size);
    EXPECT_EQ(orxio::blockData(handle), GlobalLock(handle));
    void *grown = GlobalReAlloc(handle, size + 100, 0);
    EXPECT_EQ(orxio::blockData(grown), GlobalLock(grown));
    GlobalFree(grown);
  }
  unsigned char own[10];
  void *wrapper = GlobalPointerToHandle(own, sizeof own);
  EXPECT_EQ(orxio::blockData(wrapper), GlobalLock(wrapper));
  EXPECT_EQ(GlobalLock(wrapper), own);
  GlobalFree(wrapper);
}

}  // namespace
