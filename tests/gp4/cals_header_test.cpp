// The CALS header reader on the header variants it meets: field names
// skipped by length, the leading-delimiter rule, the first digit from 1 to 9,
// 16-bit truncation, short and missing sources; and the header check.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "support/cals_file.h"
#include "support/fake_host.h"

namespace {

using ibgp4_test::CalsFile;
using ibgp4_test::MemoryStream;

CalsHeader Read(const std::string &file, uint16_t orientationBefore = 5, int32_t result = 0) {
  MemoryStream stream(file);
  EXPECT_NE(stream.get(), nullptr);
  CalsHeader header = {};
  header.orientation = orientationBefore;
  EXPECT_EQ(ReadHeader(stream.get(), &header), result);
  return header;
}

TEST(CalsHeader, RasterType) {
  const struct {
    const char *record;
    uint16_t type;
  } cases[] = {
      {"rtype: 1", 1},
      {"rtype: 0", 0},           // a 0 never starts the number
      {"rtype:  1", 1},          // the first blank is passed over
      {"rtype: 2", 2},
      {"rtype: 0001", 1},
      {"rtype: 012", 12},
      {"rtype: -3", 3},          // the sign is not a digit from 1 to 9
      {"rtype: NONE", 0},
      {"rtype: ", 0},
      {"xxxxxx 1", 1},           // the name is skipped by its length, never compared
      {"rtype:1 7", 7},          // seven characters skipped: " 7"
      {"rtype: 65537", 0},       // too large for the field: not type 1
      {"rtype: 4294967297", 0},  // nor when it wraps past 32 bits
      {"rtype: 65535", 65535},
  };
  for (const auto &c : cases) {
    EXPECT_EQ(Read(CalsFile({{6, c.record}})).rasterType, c.type) << c.record;
  }
}

TEST(CalsHeader, Orientation) {
  const struct {
    const char *record;
    uint16_t before, after;
  } cases[] = {
      {"rorient: 000,270", 5, 0}, {"rorient: 090,000", 5, 1}, {"rorient: 90,0", 5, 1},
      {"rorient: 0,270", 0, 0},   {"rorient: 180,270", 5, 5}, {"rorient: 180,270", 0, 0},
      {"rorient: 270,090", 1, 1}, {"rorient: ,270", 5, 5},   // a leading comma reads as empty
      {"rorient: 000270", 5, 5},
  };
  for (const auto &c : cases) {
    EXPECT_EQ(Read(CalsFile({{7, c.record}}), c.before).orientation, c.after) << c.record;
  }
}

// The fields keep the low 16 bits of each number; ReadHeader fails (-1)
// when a number as written does not fit 16 bits or the pair does not stand
// in record 8 itself.
TEST(CalsHeader, PixelCount) {
  const struct {
    std::string record;
    uint16_t pels, lines;
    int32_t result;
    std::string record9 = "rdensty: 0200";
  } cases[] = {
      {"rpelcnt: 000640,000480", 640, 480, 0},
      {"rpelcnt: 001728,002200", 1728, 2200, 0},
      {"rpelcnt: 640,480", 640, 480, 0},
      {"rpelcnt:  640,480", 640, 480, 0},       // a blank before the first number
      {"rpelcnt: 000040,70000", 40, 4464, -1},  // cut to 16 bits, and refused
      {"rpelcnt: 000037,070000", 37, 4464, -1},
      {"rpelcnt: 70000,000040", 4464, 40, -1},
      {"rpelcnt: 000040,065537", 40, 1, -1},
      {"rpelcnt: 098303,000040", 32767, 40, -1},
      {"rpelcnt: 4294967297,000040", 1, 40, -1},  // wraps in 32 bits, still refused
      {"rpelcnt: 65536,65535", 0, 65535, -1},
      {"rpelcnt: 65535,65535", 65535, 65535, 0},  // fits; the check refuses it
      {"rpelcnt: -5,000040", 65531, 40, -1},
      {"rpelcnt: 16,-2", 16, 2, -1},            // no negative count either
      {"rpelcnt: 16,0-2", 16, 2, -1},
      {"rpelcnt: 032768,032767", 32768, 32767, 0},
      {"rpelcnt: 000000,000000", 0, 0, 0},
      {"rpelcnt: 000640,", 640, 0, 0},
      {"rpelcnt: NONE", 0, 200, -1},            // no comma: the fields run on into rdensty: 0200
      {"rpelcnt: 37 11", 37, 200, -1},          // the same, for a pair without its comma
      {"rpelcnt: 640, 480", 640, 480, 0},       // one blank is passed over
      {"rpelcnt: 640,  480", 640, 0, 0},        // a second one ends the line count
      // A pair that fills record 8 to its last character: the line count's
      // digits end there, or run on into a record 9 that starts with digits.
      {"rpelcnt: " + std::string(110, '0') + "640,00480", 640, 480, 0},
      {"rpelcnt: " + std::string(110, '0') + "640,00480", 640, 4807, -1, "7 rdensty: 0200"},
      {"rpelcnt: " + std::string(114, '0') + "640,", 640, 7, -1, "7 rdensty: 0200"},
      {"rpelcnt: " + std::string(118, '0') + "1", 1, 200, -1, ", 200"},  // comma past the record
  };
  for (const auto &c : cases) {
    CalsHeader header = Read(CalsFile({{8, c.record}, {9, c.record9}}), 5, c.result);
    EXPECT_EQ(header.pelsPerLine, c.pels) << c.record;
    EXPECT_EQ(header.lineCount, c.lines) << c.record;
    EXPECT_EQ(header.rasterType, 1);
  }
}

TEST(CalsHeader, ImageMagickFixtures) {
  const struct {
    const char *file;
    uint16_t pels, lines;
  } cases[] = {{"page_1728x2200.cal", 1728, 2200}, {"small_40x20.cal", 40, 20}};
  for (const auto &c : cases) {
    std::string path = std::string(IBGP4_FIXTURES) + "/filter/" + c.file;
    void *stream = orxOpen(path.c_str(), nullptr, ORX_MODE_READ);
    ASSERT_NE(stream, nullptr) << path;
    CalsHeader header = {0, 0, 0, 9};
    EXPECT_EQ(ReadHeader(stream, &header), 0);
    EXPECT_EQ(header.rasterType, 1);
    EXPECT_EQ(header.pelsPerLine, c.pels);
    EXPECT_EQ(header.lineCount, c.lines);
    EXPECT_EQ(header.orientation, 0);
    EXPECT_EQ(CheckHeader(&header), 0);
    orxClose(stream);
  }
}

TEST(CalsHeader, ShortOrMissingSourceReadsZerosAndFails) {
  // The source ends inside record 8, before its value.
  CalsHeader header = Read(CalsFile().substr(0, 8 * 128 + 5), 0, -1);
  EXPECT_EQ(header.rasterType, 1);
  EXPECT_EQ(header.pelsPerLine, 0);
  EXPECT_EQ(header.lineCount, 0);
  // Ends before record 6.
  header = Read(CalsFile().substr(0, 700), 5, -1);
  EXPECT_EQ(header.rasterType, 0);
  EXPECT_EQ(header.pelsPerLine, 0);
  EXPECT_EQ(header.lineCount, 0);
  EXPECT_EQ(header.orientation, 5);
  // No stream at all.
  header = CalsHeader{7, 7, 7, 7};
  EXPECT_EQ(ReadHeader(nullptr, &header), -1);
  EXPECT_EQ(header.rasterType, 0);
  EXPECT_EQ(header.pelsPerLine, 0);
  EXPECT_EQ(header.lineCount, 0);
  EXPECT_EQ(header.orientation, 7);
}

// A host procedure serving the file that fails the read of one byte once,
// then goes on as if nothing happened.
struct FailsOnce {
  std::string bytes;
  size_t position = 0;
  size_t failingByte;
  bool failed = false;

  static intptr_t Proc(intptr_t instance, int32_t operation, intptr_t a, intptr_t b) {
    FailsOnce *self = reinterpret_cast<FailsOnce *>(instance);
    switch (operation) {
      case ORX_PROC_OPEN: return instance;
      case ORX_PROC_SEEK: {
        const int64_t base = b == 0 ? 0 : b == 1 ? static_cast<int64_t>(self->position) : static_cast<int64_t>(self->bytes.size());
        self->position = static_cast<size_t>(base + *reinterpret_cast<const int32_t *>(a));
        return static_cast<intptr_t>(self->position);
      }
      case ORX_PROC_READ: {
        if (self->position == self->failingByte && !self->failed) {
          self->failed = true;
          return -1;
        }
        size_t n = 0;
        for (; n < static_cast<size_t>(b) && self->position < self->bytes.size(); ++n)
          reinterpret_cast<char *>(a)[n] = self->bytes[self->position++];
        return static_cast<intptr_t>(n);
      }
      default: return 0;
    }
  }
};

TEST(CalsHeader, AReadThatFailsIsNeverAShorterValue) {
  // A read failing once anywhere in the records the reader takes makes the
  // header unreadable, or falls on a byte it did not need: "000033" lines is
  // never read as "0000" or "3", and no lost byte of the size goes unnoticed.
  const std::string file = ibgp4_test::CalsFileOfSize("000040", "000033");
  for (size_t at = 6 * 128; at < 9 * 128; ++at) {
    SCOPED_TRACE(at);
    FailsOnce source{file, 0, at};
    OrxSource descriptor = {};
    descriptor.owner = reinterpret_cast<intptr_t>(&source);
    descriptor.proc = &FailsOnce::Proc;
    void *stream = orxOpen(nullptr, &descriptor, ORX_MODE_READ);
    ASSERT_NE(stream, nullptr);
    CalsHeader header = {};
    const int32_t result = ReadHeader(stream, &header);
    orxClose(stream);
    if (result == 0) {
      EXPECT_FALSE(source.failed && at >= 8 * 128 + 9 && at < 8 * 128 + 22) << "a byte of the size was lost";
      EXPECT_EQ(header.pelsPerLine, 40);
      EXPECT_EQ(header.lineCount, 33);
      EXPECT_EQ(header.rasterType, 1);
    }
  }
}

TEST(CalsHeader, FieldReading) {
  const struct {
    std::string source;
    char delimiter;
    std::string field;  // the buffer up to and including the closing terminator
  } cases[] = {
      {"12,34", ',', std::string("12,\0", 4)},
      {",12,34", ',', std::string("\0" "12,\0", 5)},  // leading delimiter passed over
      {",,", ',', std::string("\0,\0", 3)},           // only the first is passed over
      {"ab", ' ', std::string("ab\0", 3)},            // the source ends
      {"", ' ', std::string("\0", 1)},
      {std::string(200, 'x'), ' ', std::string(127, 'x') + std::string("\0", 1)},
      {std::string(126, 'x') + " y", ' ', std::string(126, 'x') + std::string(" \0", 2)},
  };
  for (const auto &c : cases) {
    MemoryStream stream(c.source);
    char buffer[CALS_FIELD_SIZE + 8];
    std::memset(buffer, '#', sizeof buffer);
    EXPECT_EQ(ReadHeaderField(stream.get(), buffer, c.delimiter), 0);
    const std::string got(buffer, c.field.size());
    EXPECT_EQ(got, c.field) << c.source.substr(0, 20);
    EXPECT_EQ(buffer[c.field.size()], '#') << "wrote past the field";
  }
}

TEST(CalsHeader, Check) {
  const struct {
    CalsHeader header;
    int32_t result;
  } cases[] = {
      {{1, 1728, 2200, 0}, 0},   {{1, 1728, 2200, 1}, 0},     {{2, 1728, 2200, 0}, -1},
      {{0, 1728, 2200, 0}, -1},  {{1, 1728, 2200, 2}, -1},    {{1, 0, 0, 0}, -1},
      {{1, 0, 10, 0}, -1},       {{1, 10, 0, 0}, -1},         {{1, 1, 1, 0}, 0},
      {{1, 32767, 32767, 0}, 0}, {{1, 32768, 10, 0}, -1},     {{1, 10, 32768, 1}, -1},
      {{1, 65535, 65535, 0}, -1},
  };
  for (const auto &c : cases) {
    EXPECT_EQ(CheckHeader(&c.header), c.result)
        << c.header.rasterType << " " << c.header.pelsPerLine << "x" << c.header.lineCount << " "
        << c.header.orientation;
  }
}

}  // namespace
