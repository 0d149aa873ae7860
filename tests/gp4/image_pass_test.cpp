// ReadImageData: the cell array announced and closed around the decoding,
// the strip buffer's size and rows per strip, and what reaches the driver.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "fake_driver.h"
#include "fixtures.h"
#include "harness.h"
#include "support/cals_file.h"
#include "support/fake_host.h"

namespace {

// A CALS file of pels by lines in a memory stream.
class Source {
 public:
  // The source owner is the address of data_, not the block itself, so the pointer is kept as a
  // member that lives as long as the stream.
  explicit Source(const std::string &file) {
    block_ = ibgp4_test::MakeFileBlock(file);
    data_ = GlobalLock(block_);
    OrxSource source{};
    source.owner = reinterpret_cast<intptr_t>(&data_);
    source.blockSize = static_cast<intptr_t>(GlobalSize(block_));
    stream = orxOpen(nullptr, &source, 0);
  }
  ~Source() {
    // The stream reads from the block, so it is closed before the block is freed.
    orxClose(stream);
    GlobalFree(block_);
  }
  void *stream;

 private:
  void *block_;
  void *data_;
};

// Both counts are padded to six digits: size(100, 50) gives "rpelcnt: 000100,000050".
std::string size(int pels, int lines) {
  char text[64];
  std::snprintf(text, sizeof text, "rpelcnt: %06d,%06d", pels, lines);
  return text;
}

std::string calsFile(int pels, int lines, const std::string &data) {
  return ibgp4_test::CalsFile({{8, size(pels, lines)}}, data);
}

// lines rows of V0: an all-white image.
std::string whiteRows(int lines) {
  // A V0 row takes one bit, so 50 rows fill six bytes and two bits of a seventh, whose other six
  // bits are padded with ones.
  const std::vector<uint8_t> coded = harness::bits(std::string(static_cast<size_t>(lines), '1'), true);
  return std::string(coded.begin(), coded.end());
}

// The setup block only points at the driver record and the host status, so all three are kept
// together for the length of a test.
struct Pass {
  std::unique_ptr<FilterSetup> setup = std::make_unique<FilterSetup>();
  fake_driver::Driver driver;
  ibgp4_test::FakeHost host;
  Pass() {
    setup->driver = &driver.record;
    setup->statusRecord = &host.status;
  }
  int32_t run(const std::string &file, int pels, int lines) {
    Source source(file);
    // The header is passed in ready-made, so the tests choose its size directly; the file carries
    // the same numbers in its rpelcnt record.
    CalsHeader header{1, static_cast<uint16_t>(pels), static_cast<uint16_t>(lines), 0};
    return ReadImageData(setup.get(), source.stream, &header);
  }
};

TEST(ImagePass, AnnouncesTheCellArrayAndSendsOneStrip) {
  Pass pass;
  EXPECT_EQ(pass.run(calsFile(100, 50, whiteRows(50)), 100, 50), 0);
  const auto &calls = fake_driver::calls();
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[0].slot, 143);
  // Three x, y pairs: top left (0, 50), bottom right (100, 0) and top right (100, 50). y grows
  // upwards, so the first row lies at y = 50.
  const int16_t corners[6] = {0, 50, 100, 0, 100, 50};
  for (int i = 0; i < 6; ++i) EXPECT_EQ(calls[0].points[i], corners[i]) << i;
  EXPECT_EQ(calls[0].dims[0], 100);
  EXPECT_EQ(calls[0].dims[1], 50);
  EXPECT_EQ(calls[0].precision, -1);
  EXPECT_EQ(calls[0].words[0], 0);
  EXPECT_EQ(calls[0].words[1], 1);
  EXPECT_EQ(calls[0].cell6, 3);
  EXPECT_EQ(calls[0].words[2], 0);
  // s = 16, a buffer of 800 bytes: all 50 rows in one strip, one band.
  EXPECT_EQ(calls[1].slot, 107);
  EXPECT_EQ(calls[1].dims[1], 50);
  EXPECT_EQ(calls[1].points[1], 50);
  EXPECT_EQ(calls[1].points[3], 0);
  EXPECT_EQ(calls[2].slot, 144);
  EXPECT_EQ(pass.setup->percentDone, 100);
}

TEST(ImagePass, LargeImagesGoOutInStripsOf32767Bytes) {
  // 2560 pixels: s = 320, 102 rows a strip; 3300 lines are 32 strips of 102
  // rows and one of 36, the last of which ends at y = 0.
  Pass pass;
  // 32767 / 320 leaves 102 whole rows, or 32640 bytes; 32 * 102 = 3264 rows, and 3300 - 3264 = 36
  // remain.
  EXPECT_EQ(pass.run(calsFile(2560, 3300, whiteRows(3300)), 2560, 3300), 0);
  const auto bands = pass.driver.of(107);
  ASSERT_EQ(bands.size(), 33u);
  int top = 3300;
  for (size_t i = 0; i < bands.size(); ++i) {
    const int rows = i < 32 ? 102 : 36;
    ASSERT_EQ(bands[i].dims[1], rows) << i;
    ASSERT_EQ(bands[i].points[1], top) << i;
    ASSERT_EQ(bands[i].points[3], top - rows) << i;
    // The third corner shares the top edge with the first, so both must move down together.
    ASSERT_EQ(bands[i].points[5], top) << i;
    top -= rows;
  }
  EXPECT_EQ(top, 0);
  EXPECT_EQ(pass.driver.of(144).size(), 1u);
  // The host was polled after every row.
  EXPECT_EQ(pass.host.OfKind(0).size(), 3300u);
}

TEST(ImagePass, RowsReachTheDriverAtFourByteSpacing) {
  for (const char *name : {"drawing-1803x1201.im.cal", "checker-13x7.gs.cal", "stripes-1025x9.im.cal"}) {
    SCOPED_TRACE(name);
    const std::vector<uint8_t> file = fixtures::readFile(fixtures::folder() + "/" + name);
    // The name is cut at its first dot, so both the .im.cal and the .gs.cal files find their
    // bitmap under the bare stem.
    const std::string stem = std::string(name).substr(0, std::string(name).find('.'));
    const fixtures::Bitmap expected =
        fixtures::parsePbm(fixtures::gunzip(fixtures::folder() + "/" + stem + ".pbm.gz"));
    Pass pass;
    EXPECT_EQ(pass.run(std::string(file.begin(), file.end()), expected.width, expected.height), 0);
    const int packed = (expected.width + 7) / 8;
    // 1803 pixels pack into 226 bytes and are spaced 228 apart; 13 pixels pack into 2 and are
    // spaced 4 apart.
    const int spacing = (packed + 3) / 4 * 4;
    std::vector<uint8_t> rows;
    int top = expected.height;
    for (const auto &band : pass.driver.of(107)) {
      // Each band has to start where the one before ended, so a gap or an overlap fails here.
      ASSERT_EQ(band.points[1], top);
      top = band.points[3];
      // Only the packed bytes of a row are collected; the filler up to the next row start is not
      // part of the picture.
      for (int r = 0; r < band.dims[1]; ++r)
        rows.insert(rows.end(), band.bytes.begin() + r * spacing, band.bytes.begin() + r * spacing + packed);
    }
    EXPECT_EQ(top, 0);
    EXPECT_TRUE(rows == expected.rows);
  }
}

TEST(ImagePass, DamagedDataDrawsTheRowsBeforeItAndClosesTheCellArray) {
  Pass pass;
  // Two rows decode, then no code matches: the rows are drawn, the cell
  // array closed, and the decoder's 21 is the pass's result.
  EXPECT_EQ(pass.run(calsFile(64, 10, std::string("\xC0\x00\x00", 3)), 64, 10), 21);
  const auto bands = pass.driver.of(107);
  ASSERT_EQ(bands.size(), 1u);
  EXPECT_EQ(bands[0].dims[1], 2);
  EXPECT_EQ(bands[0].points[1], 10);
  EXPECT_EQ(bands[0].points[3], 8);
  EXPECT_EQ(pass.driver.of(144).size(), 1u);
  const auto errors = pass.host.OfKind(3);
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].code, 21);
}

// 2000 pixels a line are 252 bytes at the driver's spacing: strips of 130
// rows. A header of 300 lines over 150 coded rows and an end-of-block code
// draws all 150 (130, then the 20 of the strip in progress) from the top;
// the 150 lines below stay undrawn.
TEST(ImagePass, AnImageCutShortDrawsEveryRowItHas) {
  const auto code = [](const G4CodeEntry &entry) {
    std::string text;
    for (int i = 0; i < entry.bits; ++i) text += (entry.code >> (15 - i)) & 1 ? '1' : '0';
    return text;
  };
  const std::string V0 = code(two_D[2]), VR1 = code(two_D[3]), EOL = code(two_D[9]);
  // Row 1: horizontal, white 0, black 960 + 40; V0 whitens the rest. Each
  // further row is one black pixel longer: V0, VR1, V0.
  std::string coded = code(two_D[1]) + code(gp4_white[0]) + code(gp4_black[78]) + code(gp4_black[40]) + V0;
  for (int row = 1; row < 150; ++row) coded += V0 + VR1 + V0;
  coded += EOL + EOL;
  const std::vector<uint8_t> bits = harness::bits(coded);
  Pass pass;
  EXPECT_EQ(pass.run(calsFile(2000, 300, std::string(bits.begin(), bits.end())), 2000, 300), 21);
  const auto bands = pass.driver.of(107);
  ASSERT_EQ(bands.size(), 2u);
  EXPECT_EQ(bands[0].dims[1], 130);
  EXPECT_EQ(bands[0].points[1], 300);
  EXPECT_EQ(bands[1].dims[1], 20);
  EXPECT_EQ(bands[1].points[1], 170);
  EXPECT_EQ(bands[1].points[3], 150);
  // Row 150, the last, is black from 0 to 1149.
  const uint8_t *last = bands[1].bytes.data() + 19 * 252;
  EXPECT_EQ(last[142], 0xFF);
  EXPECT_EQ(last[143], 0xF8);
  EXPECT_EQ(last[144], 0x00);
  const auto errors = pass.host.OfKind(3);
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].code, 21);
  EXPECT_EQ(errors[0].arguments[0], 150);
  EXPECT_EQ(errors[0].arguments[1], 300);
  EXPECT_EQ(errors[0].arguments[2], 1);
}

// A source that ends inside its header, or with it, has no image data: the
// header's text is not decoded in its place, and the data ran out (a memory
// block whose data ends with the header cannot be positioned just past it).
TEST(ImagePass, ASourceEndingBeforeTheImageDataHoldsNoLines) {
  const std::string blanks(32, ' ');  // 0x20 bytes would decode as rows
  for (size_t length : {size_t{1500}, size_t{2047}, size_t{2048}}) {
    SCOPED_TRACE(length);
    Pass pass;
    const std::string file = calsFile(64, 10, "").substr(0, length - blanks.size()) + blanks;
    EXPECT_EQ(pass.run(file, 64, 10), 21);
    EXPECT_TRUE(pass.driver.of(107).empty());
    EXPECT_EQ(pass.driver.of(144).size(), 1u);
    const auto errors = pass.host.OfKind(3);
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0].code, 21);
    EXPECT_EQ(errors[0].arguments[0], 0);
    EXPECT_EQ(errors[0].arguments[1], 10);
    EXPECT_EQ(errors[0].arguments[2], 1);
  }
}

// A source that holds more than the header but cannot be positioned at the
// image data could not be read: the report says so, not that it ran out.
TEST(ImagePass, ASourceThatCannotReachTheImageDataIsUnreadable) {
  struct Unseekable {
    static intptr_t proc(intptr_t instance, int32_t operation, intptr_t a, intptr_t b) {
      if (operation == ORX_PROC_OPEN) return instance;
      if (operation != ORX_PROC_SEEK) return 0;
      if (b == SEEK_END) return 5000;  // the source's length
      return *reinterpret_cast<int32_t *>(a) == 0 && b == SEEK_CUR ? 0 : -1;
    }
  };
  Pass pass;
  OrxSource source{};
  source.owner = 1;
  source.proc = &Unseekable::proc;
  void *stream = orxOpen("image", &source, 0);
  ASSERT_NE(stream, nullptr);
  CalsHeader header{1, 64, 10, 0};
  EXPECT_EQ(ReadImageData(pass.setup.get(), stream, &header), 21);
  orxClose(stream);
  EXPECT_TRUE(pass.driver.of(107).empty());
  const auto errors = pass.host.OfKind(3);
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].arguments[G4_REPORT_ROWS], 0);
  EXPECT_EQ(errors[0].arguments[G4_REPORT_ENDED], G4_ENDED_UNREADABLE);
}

// Even an empty image opens and closes its cell array, but the host is neither polled nor sent an
// error.
TEST(ImagePass, NoPixelsOrNoLinesDrawsNothing) {
  for (const auto &[pels, lines] : {std::pair{0, 10}, std::pair{10, 0}, std::pair{0, 0}}) {
    Pass pass;
    EXPECT_EQ(pass.run(calsFile(pels, lines, whiteRows(10)), pels, lines), 0);
    EXPECT_TRUE(pass.driver.of(107).empty());
    EXPECT_EQ(pass.driver.of(143).size(), 1u);
    EXPECT_EQ(pass.driver.of(144).size(), 1u);
    EXPECT_TRUE(pass.host.calls.empty());
  }
}

TEST(ImagePass, TheUsersStopEndsTheDecodingAndIsThePassesResult) {
  Pass pass;
  int polls = 0;
  pass.host.responder = [&](const ibgp4_test::StatusCall &call) {
    if (call.kind == 0 && ++polls == 5) return 1;   // stop after row 5 ...
    return call.kind == 2 && call.code == 61 ? 1 : 0;  // ... confirmed
  };
  EXPECT_EQ(pass.run(calsFile(32, 300, whiteRows(300)), 32, 300), 61);
  EXPECT_TRUE(pass.driver.of(107).empty());
  EXPECT_EQ(pass.driver.of(144).size(), 1u);
  EXPECT_TRUE(pass.host.OfKind(3).empty());
}

}  // namespace
