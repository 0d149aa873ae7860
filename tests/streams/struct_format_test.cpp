#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "streams/memory_streams.h"

namespace {

using formats_test::Bytes;
using formats_test::MemoryStream;
using formats_test::RecordingStream;

// Stream bytes 1, 2, 3, ... (wrapping after 255, never 0).
Bytes counting(size_t n) {
  Bytes bytes(n);
  for (size_t i = 0; i < n; ++i) bytes[i] = static_cast<uint8_t>(i % 255 + 1);
  return bytes;
}

// A field of a record in memory: offset, width of one value, count.
struct Field { size_t offset, width, count; };

// The memory image that reading `stream` (packed fields in order, big-endian)
// gives for `fields`: each value's bytes reversed into host order, gaps 0.
Bytes expectedImage(const Bytes &stream, const std::vector<Field> &fields, size_t size) {
  Bytes image(size, 0);
  size_t next = 0;
  for (const Field &f : fields) {
    for (size_t v = 0; v < f.count; ++v) {
      for (size_t b = 0; b < f.width; ++b) {
        image[f.offset + v * f.width + (f.width - 1 - b)] = stream[next++];
      }
    }
  }
  return image;
}

TEST(PadWidth, LargestAlignmentOfTheFormatOrOfOneGroup) {
  const struct { const char *format; size_t at; int32_t expected; } cases[] = {
      {"", 0, 1},
      {"8c16c5s10c8l", 0, 4},
      {"64C1S2C3L16C1L2D2L2C", 0, 8},
      {"3C", 0, 1},
      {"1c1s", 0, 2},
      {"1F", 0, 4},
      // A closing bracket that opened nowhere ends the scan.
      {"1S}1D", 0, 2},
      {"1S)1D", 0, 2},
      // A format that starts with a group takes that group's alignment.
      {"{1C}1L", 0, 1},
      {"(1S|1C)1D", 0, 2},
      {"1C{1S{1L}}1D", 2, 4},
      {"1C{1S(1C|1D)}1L", 2, 8},
      {"{}1D", 0, 1},
  };
  for (const auto &c : cases) {
    EXPECT_EQ(GetPadWidth(c.format + c.at), c.expected) << c.format << " at " << c.at;
  }
}

TEST(UnionSize, LargestAlternativeNotRoundedUp) {
  const struct { const char *format; uint32_t size; size_t end; } cases[] = {
      {"(1L|1C)", 4, 6},
      {"(1C|1L)", 4, 6},
      {"(1D)", 8, 3},
      {"(1L1C)", 5, 5},
      {"(1C1S|3C)", 4, 8},
      {"(1C(1D|1C)|2S)x", 16, 13},
      {"(1C{1S1C}|1C)", 5, 12},
      {"(3C2L|10C)", 12, 9},
      {"()", 0, 1},
      // No closing bracket: the end of the string is returned.
      {"(1L|6C", 6, 6},
      {"(2", 0, 2},
  };
  for (const auto &c : cases) {
    uint32_t size = 999;
    const char *end = GetUnionSize(c.format, &size);
    EXPECT_EQ(size, c.size) << c.format;
    EXPECT_EQ(static_cast<size_t>(end - c.format), c.end) << c.format;
  }
}

TEST(TypeSize, SizesOfTheSixTypeCodes) {
  const uint8_t expected[6] = {0, 1, 1, 2, 4, 8};
  EXPECT_EQ(std::memcmp(Type_Size, expected, 6), 0);
}

// Sample record layouts (packed on the stream, aligned in memory), read in
// big-endian form and written back.
TEST(StructRecords, SampleLayoutsInMemoryAndOnTheStream) {
  const struct {
    const char *format;
    std::vector<Field> fields;
    size_t memorySize, streamSize;
  } cases[] = {
      {"8c16c5s10c8l", {{0, 1, 8}, {8, 1, 16}, {24, 2, 5}, {34, 1, 10}, {44, 4, 8}}, 76, 76},
      {"64C1S2C3L16C1L2D2L2C",
       {{0, 1, 64}, {64, 2, 1}, {66, 1, 2}, {68, 4, 3}, {80, 1, 16}, {96, 4, 1},
        {104, 8, 2}, {120, 4, 2}, {128, 1, 2}},
       136, 126},
      {"64C1S2C3L16C1L2D2L2C2C",
       {{0, 1, 64}, {64, 2, 1}, {66, 1, 2}, {68, 4, 3}, {80, 1, 16}, {96, 4, 1},
        {104, 8, 2}, {120, 4, 2}, {128, 1, 2}, {130, 1, 2}},
       136, 128},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.format);
    // Two records: the memory position runs on from the first into the second.
    const Bytes data = counting(2 * c.streamSize);
    const Bytes first(data.begin(), data.begin() + c.streamSize);
    const Bytes second(data.begin() + c.streamSize, data.end());
    Bytes expected = expectedImage(first, c.fields, c.memorySize);
    const Bytes expectedSecond = expectedImage(second, c.fields, c.memorySize);
    expected.insert(expected.end(), expectedSecond.begin(), expectedSecond.end());

    MemoryStream in(data);
    orxSetDataFormat(in.handle(), 1, 0);
    Bytes memory(2 * c.memorySize + 8, 0xAA);
    EXPECT_EQ(orxReadStruct(in.handle(), c.format, memory.data(), 2), 2);
    EXPECT_EQ(in.position(), static_cast<int32_t>(2 * c.streamSize));
    EXPECT_EQ(Bytes(memory.begin(), memory.begin() + 2 * c.memorySize), expected);
    EXPECT_EQ(memory[2 * c.memorySize], 0xAA);

    // Writing the image back gives the packed stream bytes; the gaps are
    // stepped over, whatever they hold.
    for (size_t i = 0; i < 2 * c.memorySize; ++i) {
      bool inField = false;
      for (const Field &f : c.fields) {
        const size_t at = i % c.memorySize;
        inField |= at >= f.offset && at < f.offset + f.width * f.count;
      }
      if (!inField) memory[i] = 0x5C;
    }
    MemoryStream out({}, MemoryStream::kWrite);
    orxSetDataFormat(out.handle(), 1, 0);
    EXPECT_EQ(orxWriteStruct(out.handle(), c.format, memory.data(), 2), 2);
    EXPECT_EQ(out.contents(), data);
  }
}

TEST(StructRecords, GapsBeforeFieldsAndGroups) {
  const struct {
    const char *format;
    size_t streamBytes;
    Bytes memory;  // the first bytes of the buffer after the read; 0xAA was there before
  } cases[] = {
      // The odd byte before a 16-bit field is left alone; gaps before wider fields become 0.
      {"1C1S", 3, {1, 0xAA, 2, 3}},
      {"1C1L", 5, {1, 0, 0, 0, 2, 3, 4, 5}},
      {"1C1F", 5, {1, 0, 0, 0, 2, 3, 4, 5}},
      {"1C1D", 9, {1, 0, 0, 0, 0, 0, 0, 0, 2, 3, 4, 5, 6, 7, 8, 9}},
      // A group is aligned with zeros, even to 2; record end padding is zeroed.
      {"1C{1S1C}1L", 8, {1, 0, 2, 3, 4, 0, 0, 0, 5, 6, 7, 8, 0xAA}},
      {"1c1s1c", 4, {1, 0xAA, 2, 3, 4, 0, 0xAA}},
      // Skipped fields keep the buffer's bytes; their gaps are still zeroed.
      {"1C[1L]1C", 2, {1, 0, 0, 0, 0xAA, 0xAA, 0xAA, 0xAA, 2, 0, 0, 0, 0xAA}},
      // A union is passed over in memory, untouched; nothing of it is read.
      {"1C(1L|2S)1C", 2, {1, 0, 0, 0, 0xAA, 0xAA, 0xAA, 0xAA, 2, 0, 0, 0, 0xAA}},
      {"1C(1D)1C", 2, {1, 0, 0, 0, 0, 0, 0, 0, 0xAA, 0xAA, 0xAA, 0xAA, 0xAA, 0xAA, 0xAA, 0xAA, 2,
                       0, 0, 0, 0, 0, 0, 0, 0xAA}},
      // The union's size is not rounded up: the next byte follows at once.
      {"(1L1C)1C", 1, {0xAA, 0xAA, 0xAA, 0xAA, 0xAA, 1, 0, 0, 0xAA}},
      // The reader ignores 'P' and a stray ')'.
      {"1CP)1C", 2, {1, 2, 0xAA}},
  };
  for (const auto &c : cases) {
    MemoryStream in(counting(32));  // little-endian: values keep the stream's byte order
    Bytes memory(64, 0xAA);
    EXPECT_EQ(orxReadStruct(in.handle(), c.format, memory.data(), 1), 1) << c.format;
    EXPECT_EQ(in.position(), static_cast<int32_t>(c.streamBytes)) << c.format;
    EXPECT_EQ(Bytes(memory.begin(), memory.begin() + c.memory.size()), c.memory) << c.format;
  }
}

TEST(StructRecords, RecordsRunOnAtTheRecordAlignment) {
  // Two records of 1D1C: 32 bytes in memory, 18 on the stream.
  MemoryStream in(counting(18));
  Bytes memory(40, 0xAA);
  EXPECT_EQ(orxReadStruct(in.handle(), "1D1C", memory.data(), 2), 2);
  EXPECT_EQ(in.position(), 18);
  EXPECT_EQ(memory[8], 9);
  EXPECT_EQ(memory[9], 0);
  EXPECT_EQ(memory[15], 0);
  EXPECT_EQ(memory[16], 10);  // little-endian: the first stream byte is the low byte
  EXPECT_EQ(memory[24], 18);
  EXPECT_EQ(memory[31], 0);
  EXPECT_EQ(memory[32], 0xAA);

  // Union records: 1C(1L|2S)1C takes 12 bytes.
  MemoryStream unions(counting(4));
  Bytes image(24, 0xAA);
  EXPECT_EQ(orxReadStruct(unions.handle(), "1C(1L|2S)1C", image.data(), 2), 2);
  EXPECT_EQ(image[12], 3);
  EXPECT_EQ(image[20], 4);
}

TEST(StructRecords, OpenSkipCarriesIntoTheFollowingRecords) {
  MemoryStream in(counting(16));
  Bytes memory(32, 0xAA);
  EXPECT_EQ(orxReadStruct(in.handle(), "1C1S[1L", memory.data(), 3), 3);
  EXPECT_EQ(in.position(), 3);  // only the first record's 1C1S were read
  EXPECT_EQ(memory[0], 1);
  EXPECT_EQ(memory[12], 0xAA);
  EXPECT_EQ(memory[14], 0xAA);
}

TEST(StructRecords, CharactersOutsideTheLanguage) {
  const struct { const char *format; size_t streamBytes; } cases[] = {
      {"1C1X", 3},
      {"1C2", 3},              // a count with no character after it
      {"1C99999999999C1C", 6},  // a count beyond 32 bits before a field
      {"1C 1C", 6},
  };
  for (const auto &c : cases) {
    MemoryStream in(counting(16));
    Bytes memory(16, 0xAA);
    // Every record is still transferred; the result is 0.
    EXPECT_EQ(orxReadStruct(in.handle(), c.format, memory.data(), 3), 0) << c.format;
    EXPECT_EQ(in.position(), static_cast<int32_t>(c.streamBytes)) << c.format;
  }
  // Counts are ignored before characters that are not fields, however long.
  MemoryStream in(counting(16));
  Bytes memory(16, 0xAA);
  EXPECT_EQ(orxReadStruct(in.handle(), "99999999999{1C}3|1C", memory.data(), 2), 2);
  EXPECT_EQ(in.position(), 4);
}

TEST(StructRecords, ATransferOfNothingStopsTheCall) {
  // Only 6 bytes: the second record's 1L finds 2 bytes and fails.
  MemoryStream in(counting(6));
  Bytes memory(16, 0xAA);
  EXPECT_EQ(orxReadStruct(in.handle(), "1C1L", memory.data(), 3), 0);
  EXPECT_EQ(memory[0], 1);
  EXPECT_EQ(memory[8], 6);
  EXPECT_EQ(Bytes(memory.begin() + 9, memory.begin() + 12), (Bytes{0, 0, 0}));  // padded before the L
  EXPECT_EQ(memory[16 - 1], 0xAA);

  // A short byte field goes on; a zero count stops.
  MemoryStream shortBytes(counting(2));
  EXPECT_EQ(orxReadStruct(shortBytes.handle(), "4C1C", memory.data(), 1), 0);
  MemoryStream partial(counting(2));
  EXPECT_EQ(orxReadStruct(partial.handle(), "4C", memory.data(), 1), 1);
  MemoryStream zero(counting(4));
  EXPECT_EQ(orxReadStruct(zero.handle(), "1C0C1C", memory.data(), 2), 0);
  EXPECT_EQ(zero.position(), 1);

  // A record count of 0 transfers nothing.
  MemoryStream none(counting(4));
  EXPECT_EQ(orxReadStruct(none.handle(), "1L", memory.data(), 0), 0);
  EXPECT_EQ(none.position(), 0);
  EXPECT_EQ(orxReadStruct(nullptr, "1L", memory.data(), 1), 0);
  EXPECT_EQ(orxWriteStruct(nullptr, "1L", memory.data(), 1), 0);
}

TEST(StructWriter, KnowsNoUnionsAndStopsAtARefusal) {
  // '(' ')' and 'P' are outside the writer's language; the union's items are
  // written as ordinary fields.
  alignas(4) uint8_t memory[16] = {1, 0xEE, 0xEE, 0xEE, 2, 3, 4, 5, 6, 0xEE};
  MemoryStream out({}, MemoryStream::kWrite);
  EXPECT_EQ(orxWriteStruct(out.handle(), "1C(1L|1C)", memory, 1), 0);
  EXPECT_EQ(out.contents(), (Bytes{1, 2, 3, 4, 5, 6}));
  MemoryStream pad({}, MemoryStream::kWrite);
  EXPECT_EQ(orxWriteStruct(pad.handle(), "1CP1C", memory, 1), 0);
  EXPECT_EQ(pad.contents(), (Bytes{1, 0xEE}));

  // Skips and groups step over the source without writing.
  MemoryStream skip({}, MemoryStream::kWrite);
  EXPECT_EQ(orxWriteStruct(skip.handle(), "1C[1L]{1S}", memory, 1), 1);
  EXPECT_EQ(skip.contents(), (Bytes{1, 6, 0xEE}));

  // The second value's write is refused: the call ends with that result.
  RecordingStream refusing(2, -1);
  const uint16_t shorts[4] = {0x0102, 0x0304, 0x0506, 0x0708};
  EXPECT_EQ(orxWriteStruct(refusing.handle(), "1S1C", shorts, 2), -1);
  EXPECT_EQ(refusing.written(), (Bytes{0x02, 0x01, 0x04}));
  EXPECT_EQ(refusing.writeSizes().size(), 3u);
}

}  // namespace
