/*
 * Moves arrays of 8-, 16-, 32- and 64-bit values through stream handles and compares the bytes on
 * the stream, the values in memory and the returned counts. Byte order and real format are
 * settings of one stream, so a test sets them after opening the stream and before the transfer
 * that depends on them. MemoryStream supplies input bytes or collects output, RecordingStream logs
 * separate writes and can refuse one, and TempFile brings in the library's own file buffering. The
 * last test needs no stream: it stores integers straight into a byte array.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>

#include "streams/memory_streams.h"

namespace {

using formats_test::Bytes;
using formats_test::MemoryStream;
using formats_test::RecordingStream;
using formats_test::TempFile;

// The first two are values for the integer setting and the last two for the real setting of
// orxSetDataFormat. kLittle and kIeee are both 0, the state of a fresh stream.
constexpr uint16_t kLittle = 0, kBig = 1, kIeee = 0, kFixed = 1;

// Copies the bytes out instead of casting the pointer, because the callers pass addresses such as
// memory + 1, where a direct uint32_t or double access would be misaligned.
template <typename T>
T loadAt(const uint8_t *memory) {
  T value;
  std::memcpy(&value, memory, sizeof value);
  return value;
}

TEST(DataFormat, FreshStreamIsLittleEndianIeeeAndSettingsRoundTrip) {
  MemoryStream stream;
  // Starting from 77 proves that the getter stores both zeros itself.
  uint16_t intFormat = 77, floatFormat = 77;
  EXPECT_EQ(orxGetDataFormat(stream.handle(), &intFormat, &floatFormat), 0);
  EXPECT_EQ(intFormat, 0);
  EXPECT_EQ(floatFormat, 0);
  // Neither value names a known format, yet both come back with all 16 bits intact: the setter
  // stores what it is given without checking or masking it.
  EXPECT_EQ(orxSetDataFormat(stream.handle(), 0x1234, 0xFFFF), 0);
  EXPECT_EQ(orxGetDataFormat(stream.handle(), &intFormat, &floatFormat), 0);
  EXPECT_EQ(intFormat, 0x1234);
  EXPECT_EQ(floatFormat, 0xFFFF);
}

TEST(DataFormat, OnlyExactlyOneSelectsBigEndian) {
  // Values that merely share bits with 1 keep the default byte order.
  const struct { uint16_t intFormat; Bytes expected; } cases[] = {
      {0, {0x34, 0x12}}, {1, {0x12, 0x34}}, {2, {0x34, 0x12}},
      {0x0101, {0x34, 0x12}}, {0xFFFF, {0x34, 0x12}},
  };
  for (const auto &c : cases) {
    MemoryStream stream({}, MemoryStream::kWrite);
    orxSetDataFormat(stream.handle(), c.intFormat, 0);
    const uint16_t value = 0x1234;
    EXPECT_EQ(orxWriteShort(stream.handle(), &value, 1), 1);
    EXPECT_EQ(stream.contents(), c.expected) << "intFormat " << c.intFormat;
  }
}

TEST(TypedRead, IntegersInBothByteOrders) {
  for (uint16_t order : {kLittle, kBig}) {
    // One 32-bit value takes bytes 01 02 03 04, then the two 16-bit values take 12 34 and 80 00,
    // so the second read also relies on the first having moved the position by exactly four.
    MemoryStream stream({0x01, 0x02, 0x03, 0x04, 0x12, 0x34, 0x80, 0x00});
    orxSetDataFormat(stream.handle(), order, 0);
    uint32_t value = 0;
    uint16_t shorts[2] = {};
    EXPECT_EQ(orxReadLong(stream.handle(), &value, 1), 1);
    EXPECT_EQ(orxReadShort(stream.handle(), shorts, 2), 2);
    if (order == kBig) {
      EXPECT_EQ(value, 0x01020304u);
      EXPECT_EQ(shorts[0], 0x1234);
      EXPECT_EQ(shorts[1], 0x8000);
    } else {
      EXPECT_EQ(value, 0x04030201u);
      EXPECT_EQ(shorts[0], 0x3412);
      EXPECT_EQ(shorts[1], 0x0080);
    }
  }
}

TEST(TypedWrite, IeeeRealsInBothByteOrders) {
  const float single = 1.0f;
  const double real = 1.0;
  // 1.0f is the word 0x3F800000 and 1.0 is 0x3FF0000000000000. Comparing with fixed bytes matters,
  // since a swap missing from both writing and reading would still pass a round trip.
  const Bytes singleLE = {0x00, 0x00, 0x80, 0x3F}, singleBE = {0x3F, 0x80, 0x00, 0x00};
  const Bytes doubleBE = {0x3F, 0xF0, 0, 0, 0, 0, 0, 0}, doubleLE = {0, 0, 0, 0, 0, 0, 0xF0, 0x3F};
  for (uint16_t order : {kLittle, kBig}) {
    MemoryStream out({}, MemoryStream::kWrite);
    orxSetDataFormat(out.handle(), order, kIeee);
    EXPECT_EQ(orxWriteFloat(out.handle(), &single, 1), 1);
    EXPECT_EQ(orxWriteDouble(out.handle(), &real, 1), 1);
    Bytes expected = order == kBig ? singleBE : singleLE;
    const Bytes &d = order == kBig ? doubleBE : doubleLE;
    expected.insert(expected.end(), d.begin(), d.end());
    EXPECT_EQ(out.contents(), expected) << "order " << order;

    MemoryStream in(expected);
    orxSetDataFormat(in.handle(), order, kIeee);
    float singleBack = 0;
    double realBack = 0;
    EXPECT_EQ(orxReadFloat(in.handle(), &singleBack, 1), 1);
    EXPECT_EQ(orxReadDouble(in.handle(), &realBack, 1), 1);
    EXPECT_EQ(singleBack, 1.0f);
    EXPECT_EQ(realBack, 1.0);
  }
}

TEST(FixedPoint, ReadsDivideTheWordBy65536) {
  // The word is taken as signed: FF FE 80 00 is -98304, and -98304 / 65536 = -1.5. For 7F FF FF FF
  // the quotient needs more digits than a float holds, so the expected value is rounded by the
  // same cast to float.
  const struct { uint16_t order; Bytes bytes; float expected; } cases[] = {
      {kBig, {0x00, 0x01, 0x80, 0x00}, 1.5f},
      {kBig, {0xFF, 0xFE, 0x80, 0x00}, -1.5f},
      {kLittle, {0x00, 0x80, 0x01, 0x00}, 1.5f},
      {kBig, {0x80, 0x00, 0x00, 0x00}, -32768.0f},
      {kBig, {0x7F, 0xFF, 0xFF, 0xFF}, static_cast<float>(2147483647 / 65536.0)},
      {kBig, {0x00, 0x00, 0x00, 0x01}, static_cast<float>(1 / 65536.0)},
  };
  for (const auto &c : cases) {
    MemoryStream stream(c.bytes);
    orxSetDataFormat(stream.handle(), c.order, kFixed);
    float value = 0;
    EXPECT_EQ(orxReadFloat(stream.handle(), &value, 1), 1);
    EXPECT_EQ(value, c.expected);
  }
}

TEST(FixedPoint, WritesIntegerPartAndTruncatedFraction) {
  const float inf = std::numeric_limits<float>::infinity();
  // Negative values are the two's complement of the whole 32-bit word: 1.5 is 0x00018000, so -1.5
  // is 0xFFFE8000. Truncation therefore comes before the negation; rounding down would turn -(1 +
  // 1/131072) into 0xFFFEFFFF. For 70000.25, the integer part 0x11170 keeps 0x1170 and the
  // fraction is 0x4000. 1e30 gives 0 because a float that large is a multiple of 65536 with no
  // fraction.
  const struct { float value; uint32_t word; } cases[] = {
      {1.5f, 0x00018000u},
      {-1.5f, 0xFFFE8000u},
      {0.0f, 0},
      {-0.25f, 0xFFFFC000u},
      {32767.5f, 0x7FFF8000u},
      // A fraction finer than 1/65536 is truncated toward zero.
      {1.0f + 1.0f / 131072, 0x00010000u},
      {-(1.0f + 1.0f / 131072), 0xFFFF0000u},
      // Integer parts beyond 16 bits keep their low 16 bits.
      {40000.5f, 0x9C408000u},
      {70000.25f, 0x11704000u},
      {-70000.25f, 0xEE8FC000u},
      {1e30f, 0},
      {-1e30f, 0},
      // No 16.16 form: written as 0.
      {inf, 0},
      {-inf, 0},
      {std::numeric_limits<float>::quiet_NaN(), 0},
  };
  for (const auto &c : cases) {
    MemoryStream stream({}, MemoryStream::kWrite);
    orxSetDataFormat(stream.handle(), kBig, kFixed);
    EXPECT_EQ(orxWriteFloat(stream.handle(), &c.value, 1), 1);
    const Bytes expected = {static_cast<uint8_t>(c.word >> 24), static_cast<uint8_t>(c.word >> 16),
                            static_cast<uint8_t>(c.word >> 8), static_cast<uint8_t>(c.word)};
    EXPECT_EQ(stream.contents(), expected) << c.value;
  }
}

TEST(FixedPoint, LittleEndianWordsRoundTrip) {
  // Each value is a whole number of 65536ths (100.0625 is 100 + 4096/65536), so nothing is
  // truncated and exact comparison is right. -32768 is the lowest value the form can hold.
  const float values[] = {1.5f, -1.5f, 100.0625f, -32768.0f};
  MemoryStream out({}, MemoryStream::kWrite);
  orxSetDataFormat(out.handle(), kLittle, kFixed);
  EXPECT_EQ(orxWriteFloat(out.handle(), values, 4), 4);
  const Bytes bytes = out.contents();
  ASSERT_EQ(bytes.size(), 16u);
  EXPECT_EQ(Bytes(bytes.begin(), bytes.begin() + 4), (Bytes{0x00, 0x80, 0x01, 0x00}));

  MemoryStream in(bytes);
  orxSetDataFormat(in.handle(), kLittle, kFixed);
  float back[4] = {};
  EXPECT_EQ(orxReadFloat(in.handle(), back, 4), 4);
  for (int i = 0; i < 4; ++i) EXPECT_EQ(back[i], values[i]);
}

TEST(TypedValues, UnalignedArraysAreConvertedInPlace) {
  // Arrays at odd addresses: every value is moved through memcpy.
  alignas(8) uint8_t memory[1 + 3 * 8] = {};
  const Bytes data = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
  MemoryStream in(data);
  orxSetDataFormat(in.handle(), kBig, 0);
  EXPECT_EQ(orxReadLong(in.handle(), memory + 1, 3), 3);
  EXPECT_EQ(loadAt<uint32_t>(memory + 1), 0x01020304u);
  // Offset 9 is the third value: 1 + 2 * 4.
  EXPECT_EQ(loadAt<uint32_t>(memory + 9), 0x090A0B0Cu);

  MemoryStream out({}, MemoryStream::kWrite);
  orxSetDataFormat(out.handle(), kBig, 0);
  EXPECT_EQ(orxWriteLong(out.handle(), memory + 1, 3), 3);
  EXPECT_EQ(out.contents(), data);

  const double reals[2] = {2.0, -0.5};
  std::memcpy(memory + 1, reals, sizeof reals);
  MemoryStream doubles({}, MemoryStream::kWrite);
  EXPECT_EQ(orxWriteDouble(doubles.handle(), memory + 1, 2), 2);
  MemoryStream again(doubles.contents());
  // The target, bytes 3 to 18, overlaps the source at 1 to 16. That does no harm, as the values
  // are read from the stream's bytes and no longer from the source array.
  EXPECT_EQ(orxReadDouble(again.handle(), memory + 3, 2), 2);
  EXPECT_EQ(loadAt<double>(memory + 3), 2.0);
  EXPECT_EQ(loadAt<double>(memory + 11), -0.5);
}

TEST(TypedRead, ShortDataGivesZeroAndLeavesBytesUnconverted) {
  MemoryStream stream({0x11, 0x22, 0x33, 0x44, 0x55});
  orxSetDataFormat(stream.handle(), kBig, 0);
  uint8_t memory[6] = {0xAA, 0xAA, 0xAA, 0xAA, 0xAA, 0xAA};
  // Three values need six bytes and only five exist. The result is 0, not the two complete values,
  // and the bytes that did arrive stay in stream order, so a caller must not use them as numbers.
  EXPECT_EQ(orxReadShort(stream.handle(), memory, 3), 0);
  EXPECT_EQ(Bytes(memory, memory + 6), (Bytes{0x11, 0x22, 0x33, 0x44, 0x55, 0xAA}));
  uint8_t byte = 0;
  // The failed read has used up all five bytes, so not even a single byte is left.
  EXPECT_EQ(orxReadChar(stream.handle(), &byte, 1), 0);
}

TEST(TypedRead, CountsOfZeroOrBelowReadNothing) {
  MemoryStream stream({1, 2, 3, 4});
  uint32_t value = 0xDEADBEEF;
  EXPECT_EQ(orxReadLong(stream.handle(), &value, 0), 0);
  EXPECT_EQ(orxReadLong(stream.handle(), &value, -1), 0);
  // INT32_MIN times the width of 8 does not fit in 32 bits, so the count has to be rejected before
  // any size is worked out from it.
  EXPECT_EQ(orxReadDouble(stream.handle(), &value, INT32_MIN), 0);
  EXPECT_EQ(value, 0xDEADBEEF);
  EXPECT_EQ(stream.position(), 0);
  EXPECT_EQ(orxWriteLong(stream.handle(), &value, 0), 0);
}

TEST(TypedValues, NullHandle) {
  uint32_t values[2] = {1, 2};
  EXPECT_EQ(orxWriteLong(nullptr, values, 2), 0);
  EXPECT_EQ(orxReadLong(nullptr, values, 2), 0);
  EXPECT_EQ(orxReadChar(nullptr, values, 2), 0);
  EXPECT_EQ(orxWriteChar(nullptr, values, 2), 0);
  EXPECT_EQ(orxSetDataFormat(nullptr, 1, 1), 0);
  // Even without a stream the getter sets both outputs to 0, so callers never see their old
  // contents.
  uint16_t intFormat = 9, floatFormat = 9;
  EXPECT_EQ(orxGetDataFormat(nullptr, &intFormat, &floatFormat), 0);
  EXPECT_EQ(intFormat, 0);
  EXPECT_EQ(floatFormat, 0);
}

TEST(TypedWrite, OneWritePerValueStoppingAtTheFirstRefusal) {
  const uint32_t values[4] = {0x01020304, 0x05060708, 0x090A0B0C, 0x0D0E0F10};
  for (int32_t refusal : {0, -1}) {
    // Two writes are accepted and the third gets the refusal. That attempt is logged too, hence
    // three sizes but only eight bytes. The call returns the refusal itself, so its result doesn't
    // tell how many values went out.
    RecordingStream stream(2, refusal);
    orxSetDataFormat(stream.handle(), kBig, 0);
    EXPECT_EQ(orxWriteLong(stream.handle(), values, 4), refusal);
    EXPECT_EQ(stream.writeSizes(), (std::vector<intptr_t>{4, 4, 4}));
    EXPECT_EQ(stream.written(), (Bytes{1, 2, 3, 4, 5, 6, 7, 8}));
  }
  RecordingStream all;
  const uint16_t shorts[3] = {1, 2, 3};
  EXPECT_EQ(orxWriteShort(all.handle(), shorts, 3), 3);
  EXPECT_EQ(all.writeSizes(), (std::vector<intptr_t>{2, 2, 2}));
  EXPECT_EQ(all.written(), (Bytes{1, 0, 2, 0, 3, 0}));
  // The caller's array is not changed by the conversion.
  EXPECT_EQ(shorts[0], 1);
}

TEST(TypedValues, ArraysAcrossFileWindows) {
  // 5,000 big-endian 32-bit values span two refills of a file stream's window.
  std::vector<uint32_t> values(5000);
  // Each step changes all four bytes, so a value lost, repeated or shifted at a window edge shows
  // up in the comparison.
  for (size_t i = 0; i < values.size(); ++i) values[i] = static_cast<uint32_t>(i * 0x01010101u + 7);
  TempFile file;
  void *out = orxOpen(file.path(), nullptr, ORX_MODE_WRITE);
  ASSERT_NE(out, nullptr);
  orxSetDataFormat(out, 1, 0);
  EXPECT_EQ(orxWriteLong(out, values.data(), 5000), 5000);
  // The stream is closed before the file is examined, so that no written bytes are still waiting
  // in a buffer.
  EXPECT_EQ(orxClose(out), 0);
  const Bytes bytes = file.contents();
  ASSERT_EQ(bytes.size(), 20000u);
  for (size_t i = 0; i < values.size(); ++i) {
    const uint32_t v = values[i];
    const Bytes expected = {static_cast<uint8_t>(v >> 24), static_cast<uint8_t>(v >> 16),
                            static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v)};
    // Stops at the first wrong value instead of reporting thousands that follow from it.
    ASSERT_EQ(Bytes(bytes.begin() + 4 * i, bytes.begin() + 4 * i + 4), expected) << i;
  }

  void *in = orxOpen(file.path(), nullptr, ORX_MODE_READ);
  ASSERT_NE(in, nullptr);
  orxSetDataFormat(in, 1, 0);
  uint32_t first = 0;
  // Taking one value first makes the large read start at byte 4 rather than at the start of the
  // file; the remaining 4999 values then end exactly at byte 20000.
  EXPECT_EQ(orxReadLong(in, &first, 1), 1);
  std::vector<uint32_t> back(5000, 0);
  EXPECT_EQ(orxReadLong(in, back.data() + 1, 4999), 4999);
  back[0] = first;
  EXPECT_EQ(back, values);
  EXPECT_EQ(orxReadLong(in, &first, 1), 0);
  EXPECT_EQ(orxClose(in), 0);
}

TEST(NativeOrder, StoresTheLowBytesInTheChosenOrder) {
  uint8_t out[8];
  // Counts below 4 keep only the low bytes: n = 2 stores 56 78 in big-endian order. Counts above 4
  // fill the high end with zeros, which come first in big-endian order and last in little-endian.
  // Zero and negative counts store nothing.
  const struct { bool big; int32_t n; Bytes expected; } cases[] = {
      {true, 2, {0x56, 0x78, 0xEE, 0xEE}},
      {false, 3, {0x78, 0x56, 0x34, 0xEE}},
      {true, 4, {0x12, 0x34, 0x56, 0x78}},
      {false, 4, {0x78, 0x56, 0x34, 0x12}},
      {true, 6, {0, 0, 0x12, 0x34, 0x56, 0x78, 0xEE}},
      {false, 6, {0x78, 0x56, 0x34, 0x12, 0, 0, 0xEE}},
      {true, 0, {0xEE}},
      {false, -3, {0xEE}},
  };
  for (const auto &c : cases) {
    // An 0xEE after the stored bytes in an expected list shows that nothing was written past n.
    std::memset(out, 0xEE, sizeof out);
    (c.big ? orxNativeToBE : orxNativeToLE)(out, 0x12345678u, c.n);
    EXPECT_EQ(Bytes(out, out + c.expected.size()), c.expected) << c.big << " n=" << c.n;
  }
}

}  // namespace
