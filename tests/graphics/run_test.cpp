// The whole import run against the recording driver: the order of the driver
// calls and their arguments, the bands of the image, and every failure path
// closing what it opened.
#include <cstdio>
#include <cstring>

#include "gp4/fixtures.h"
#include "gp4/harness.h"
#include "graphics/support.h"
#include "support/cals_file.h"
#include "support/fake_host.h"

namespace {

using namespace graphics_test;
using ibgp4_test::FakeHost;
using ibgp4_test::FakeSource;
using testing::ElementsAre;
using testing::ElementsAreArray;

const std::string kFixtures = std::string(IBGP4_FIXTURES) + "/gp4/";

// The recorder's hash of rows [first, first + count) of a packed bitmap.
uint32_t rowsHash(const fixtures::Bitmap &bitmap, int first, int count) {
  const int packed = (bitmap.width + 7) / 8;
  uint32_t hash = 2166136261u;
  for (int r = first; r < first + count; ++r)
    for (int i = 0; i < packed; ++i) hash = (hash ^ bitmap.rows[static_cast<size_t>(r) * packed + i]) * 16777619u;
  return hash;
}

std::string pointer(const void *p) {
  char text[32];
  std::snprintf(text, sizeof text, "%p", p);
  return text;
}

class Run : public testing::Test {
 protected:
  void SetUp() override {
    handle = xCreateSetup();
    ASSERT_NE(handle, nullptr);
    host.interpret.setupHandle = handle;
    host.interpret.deviceParameter = 5;
    host.interpret.string1 = "one";
    host.interpret.string2 = "two";
    host.interpret.string3 = "three";
  }
  void TearDown() override { xDestroySetup(handle); }

  int32_t import(const std::string &name) {
    return ImportFile(0, "pbm", "out.pbm", name.c_str(), &host.interpret);
  }
  std::vector<int32_t> errors() const {
    std::vector<int32_t> codes;
    for (const auto &call : host.OfKind(STATUS_KIND_ERROR)) codes.push_back(call.code);
    return codes;
  }

  FakeHost host;
  void *handle = nullptr;
};

TEST_F(Run, CallsTheDriverInOrderWithTheImageGeometry) {
  Recording recording;
  const std::string file = kFixtures + "blocks-77x33.im.cal";
  EXPECT_EQ(import(file), 0);
  EXPECT_TRUE(errors().empty());
  const fixtures::Bitmap bitmap = fixtures::parsePbm(fixtures::gunzip(kFixtures + "blocks-77x33.pbm.gz"));
  char band[96];
  std::snprintf(band, sizeof band, "107 0,33 77,0 77,33 77x33 -1 1 %08x", rowsHash(bitmap, 0, 33));
  EXPECT_THAT(recording.calls(),
              ElementsAre("C_OpenCGI", "C_GetGDSFAddr library", "316 one|two|three",
                          "303 out.pbm|pbm|0|5|" + pointer(&host.status), "300 1 none", "305 out.pbm",
                          "300 1 none", "29 0", "5 PICTURE 1", "300 1 none", "58 0 0 77 33", "51 2 1",
                          "310 0 0 77 33", "6", "300 1 none", "181 0 2 255 255 255 0 0 0",
                          "143 0,33 77,0 77,33 77x33 -1 0 1 3 0", band, "144", "7", "306", "300 1 none", "307",
                          "308", "UnLoadGDSF 0"));
  // The host was told of the device's opening before the device opened.
  ASSERT_FALSE(host.calls.empty());
  EXPECT_EQ(host.calls.front().kind, 0);
  EXPECT_EQ(host.calls.front().code, -1);
  EXPECT_EQ(host.calls.front().value2, 100);
  const FilterSetup *setup = static_cast<const FilterSetup *>(GlobalLock(handle));
  EXPECT_EQ(setup->driver, nullptr);
  EXPECT_GT(setup->fileSize, 2048);
}

// A strip buffer of at most 32767 bytes: 1803 pixels a line are 228 bytes at
// the driver's spacing, so strips of 143 rows, the last of 57; each strip is
// one band, placed down the picture from the top to y = 0.
TEST_F(Run, BandsWalkDownThePicture) {
  Recording recording;
  EXPECT_EQ(import(kFixtures + "drawing-1803x1201.gs.cal"), 0);
  const fixtures::Bitmap bitmap = fixtures::parsePbm(fixtures::gunzip(kFixtures + "drawing-1803x1201.pbm.gz"));
  std::vector<std::string> expected;
  int top = 1201, row = 0;
  while (row < 1201) {
    const int n = std::min(143, 1201 - row);
    char line[96];
    std::snprintf(line, sizeof line, "107 0,%d 1803,%d 1803,%d 1803x%d -1 1 %08x", top, top - n, top, n,
                  rowsHash(bitmap, row, n));
    expected.push_back(line);
    top -= n;
    row += n;
  }
  EXPECT_EQ(expected.size(), 9u);
  EXPECT_THAT(recording.calls({"107"}), ElementsAreArray(expected));
}

// The orientation record does not change the drawing: 90,0 and any other
// pair draw exactly like 0,270.
TEST_F(Run, OrientationDrawsTheSame) {
  const std::string original = ibgp4_test::ReadWholeFile(kFixtures + "blocks-77x33.im.cal");
  std::vector<std::vector<std::string>> logs;
  for (const char *orientation : {"rorient: 000,270", "rorient: 090,000", "rorient: 180,090"}) {
    std::string file = original;
    std::string record = std::string(orientation) + std::string(128, ' ');
    file.replace(7 * 128, 128, record.substr(0, 128));
    Recording recording;
    host.status.memoryBlock = ibgp4_test::MakeFileBlock(file);
    EXPECT_EQ(import(""), 0) << orientation;
    GlobalFree(host.status.memoryBlock);
    host.status.memoryBlock = nullptr;
    logs.push_back(recording.calls());
  }
  EXPECT_GT(logs[0].size(), 20u);
  EXPECT_EQ(logs[1], logs[0]);
  EXPECT_EQ(logs[2], logs[0]);
}

TEST_F(Run, HeaderRejectedBeforeAnyDriverIsLoaded) {
  Recording recording;
  host.status.memoryBlock = ibgp4_test::MakeFileBlock(ibgp4_test::CalsFile({{6, "rtype: 2"}}));
  EXPECT_EQ(import(""), -23);
  GlobalFree(host.status.memoryBlock);
  host.status.memoryBlock = nullptr;
  EXPECT_EQ(import("/nonexistent/x.cal"), 7);
  EXPECT_TRUE(recording.calls().empty());
  EXPECT_THAT(errors(), ElementsAre(-23, 7));
}

TEST_F(Run, NoDriverToBeFound) {
  Recording recording;
  EnvGuard elsewhere("LD_LIBRARY_PATH", recording.dir().path());
  testing::internal::CaptureStderr();
  EXPECT_EQ(import(kFixtures + "blocks-77x33.im.cal"), 27);
  testing::internal::GetCapturedStderr();
  EXPECT_THAT(errors(), ElementsAre(27));
}

// Each failure of the device: the result, whether the picture was drawn and
// the device closed, and that the driver was unloaded and the source closed.
TEST_F(Run, DeviceFailurePaths) {
  struct Case {
    std::string failures;
    int32_t result;
    bool drawn;
    std::vector<int32_t> reported;
  };
  const Case cases[] = {
      {"303=5", 26, false, {26}},
      {"303+=304", 19, false, {19}},      // opened, then an error: closed again (307)
      {"305=302", 14, false, {14}},
      {"306=901", 61, true, {}},
      {"306=304", 19, true, {19}},
      {"307=5", 26, true, {26}},
      {"5=161,6=20", 13, true, {13, 65}},  // the first error reported is the run's
      {"29=168", 25, true, {25}},          // fetched by BeginPic's error query
      {"58=161", 13, true, {13}},          // fetched by BeginPicBody's
      {"310=20", 65, true, {65}},
      {"6=20,306=304", 65, true, {65, 19}},
      {"308=3", 0, true, {}},              // the driver's close result is not the run's
  };
  const std::string file = ibgp4_test::ReadWholeFile(kFixtures + "checker-13x7.im.cal");
  for (const Case &c : cases) {
    Recording recording(c.failures);
    host.calls.clear();
    FakeSource source(file);
    xEscapeSetup(handle, 81, 4, reinterpret_cast<void *>(&FakeSource::Proc), 0, 0);
    host.interpret.streamInstance = source.Instance();
    EXPECT_EQ(import("x.cal"), c.result) << c.failures;
    EXPECT_EQ(errors(), c.reported) << c.failures;
    const std::vector<std::string> heads = recording.sequence();
    auto has = [&](const std::string &slot) { return std::find(heads.begin(), heads.end(), slot) != heads.end(); };
    EXPECT_EQ(has("143"), c.drawn) << c.failures;
    EXPECT_EQ(has("306"), c.drawn) << c.failures;
    ASSERT_GE(heads.size(), 2u);
    EXPECT_EQ(heads[heads.size() - 2], "308") << c.failures;
    EXPECT_EQ(heads.back(), "UnLoadGDSF") << c.failures;
    // A device that opened (slot 303 succeeded) and then failed is closed again.
    const bool opened = c.failures.rfind("303=", 0) != 0;
    if (!c.drawn) {
      EXPECT_EQ(std::count(heads.begin(), heads.end(), "307"), opened ? 1 : 0) << c.failures;
    }
    EXPECT_EQ(source.closed, 1) << c.failures;
    EXPECT_FALSE(source.open) << c.failures;
  }
}

// Damaged data and a stop by the user both end the image pass early; the
// picture and the device are still closed, and the run ends with the
// decoder's 21 or 61 (the recording driver never polls the host itself).
TEST_F(Run, DecoderStopsStillCloseEverything) {
  std::string damaged = ibgp4_test::ReadWholeFile(kFixtures + "drawing-1803x1201.gs.cal");
  std::fill(damaged.begin() + 2048 + 500, damaged.begin() + 2048 + 600, '\0');
  for (bool stop : {false, true}) {
    Recording recording;
    host.calls.clear();
    host.status.memoryBlock = ibgp4_test::MakeFileBlock(
        stop ? ibgp4_test::ReadWholeFile(kFixtures + "drawing-1803x1201.gs.cal") : damaged);
    if (stop) {
      host.responder = [](const ibgp4_test::StatusCall &call) {
        return (call.kind == 0 && call.code == 0 && call.value1 >= 10) || (call.kind == 2 && call.code == 61);
      };
    }
    EXPECT_EQ(import(""), stop ? 61 : 21) << stop;
    host.responder = nullptr;
    GlobalFree(host.status.memoryBlock);
    host.status.memoryBlock = nullptr;
    if (stop) EXPECT_TRUE(errors().empty());
    else EXPECT_THAT(errors(), ElementsAre(21));
    std::vector<std::string> tail = recording.sequence();
    ASSERT_GE(tail.size(), 7u);
    tail.erase(tail.begin(), tail.end() - 7);
    EXPECT_THAT(tail, ElementsAre("144", "7", "306", "300", "307", "308", "UnLoadGDSF")) << stop;
    EXPECT_LT(recording.calls({"107"}).size(), 9u) << "the image pass ended early";
  }
}

// An image whose header counts more lines than its data holds: every row
// the data holds is drawn, from the top; the lines below stay undrawn; the
// host hears 21 once, after the last band, with the rows drawn, the lines
// declared and 1 (the data ran out); the run ends with 21. With an
// end-of-block code (ImageMagick) and without one (Ghostscript).
TEST_F(Run, AnImageCutShortIsDrawnAsFarAsItGoes) {
  const fixtures::Bitmap bitmap = fixtures::parsePbm(fixtures::gunzip(kFixtures + "drawing-1803x1201.pbm.gz"));
  for (const char *name : {"drawing-1803x1201.im.cal", "drawing-1803x1201.gs.cal"}) {
    SCOPED_TRACE(name);
    std::string file = ibgp4_test::ReadWholeFile(kFixtures + name);
    const std::string size = "rpelcnt: 001803,002402";
    file.replace(8 * 128, size.size(), size);
    Recording recording;
    host.calls.clear();
    host.status.memoryBlock = ibgp4_test::MakeFileBlock(file);
    size_t bandsBeforeReport = 0;
    host.responder = [&](const ibgp4_test::StatusCall &call) {
      if (call.kind == STATUS_KIND_ERROR) bandsBeforeReport = recording.calls({"107"}).size();
      return 0;
    };
    EXPECT_EQ(import(""), 21);
    host.responder = nullptr;
    GlobalFree(host.status.memoryBlock);
    host.status.memoryBlock = nullptr;
    // Strips of 143 rows: eight, then the 57 rows of the strip in progress.
    std::vector<std::string> expected;
    int top = 2402;
    for (int row = 0; row < 1201; row += 143) {
      const int n = std::min(143, 1201 - row);
      char line[96];
      std::snprintf(line, sizeof line, "107 0,%d 1803,%d 1803,%d 1803x%d -1 1 %08x", top, top - n, top, n,
                    rowsHash(bitmap, row, n));
      expected.push_back(line);
      top -= n;
    }
    EXPECT_THAT(recording.calls({"107"}), ElementsAreArray(expected));
    EXPECT_EQ(bandsBeforeReport, 9u);
    const auto reports = host.OfKind(STATUS_KIND_ERROR);
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0].code, 21);
    EXPECT_EQ(reports[0].arguments[G4_REPORT_ROWS], 1201);
    EXPECT_EQ(reports[0].arguments[G4_REPORT_LINES], 2402);
    EXPECT_EQ(reports[0].arguments[G4_REPORT_ENDED], 1);
  }
}

// Small images of one strip, where the strip in progress is the whole
// image: 16 x 6 with 2 coded rows, and ten good rows with damage in row 11.
TEST_F(Run, OneStripImagesKeepTheirRows) {
  const std::string row = "001" "1011" "000101" "1";  // H, white 4, black 8, V0
  const std::string same = "111";                      // V0 V0 V0: the row above again
  const std::string eol = "000000000001";
  const auto rows = [&](int count) {
    std::string coded = row;
    for (int i = 1; i < count; ++i) coded += same;
    return coded;
  };
  const fixtures::Bitmap pattern{16, 10, std::vector<uint8_t>(20, 0)};
  fixtures::Bitmap drawn = pattern;
  for (size_t i = 0; i < drawn.rows.size(); i += 2) drawn.rows[i] = 0x0F, drawn.rows[i + 1] = 0xF0;
  struct Case {
    const char *what;
    std::string coded;
    int lines, rows;
    intptr_t ended;
  } cases[] = {
      {"2 of 6 rows, end of block", rows(2) + eol + eol, 6, 2, 1},
      {"2 of 6 rows, no end of block", rows(2), 6, 2, 1},
      {"damage in row 11 of 20", rows(10) + "1" + "0000001111" + rows(3), 20, 10, 0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    const std::vector<uint8_t> bits = harness::bits(c.coded);
    Recording recording;
    host.calls.clear();
    host.status.memoryBlock = ibgp4_test::MakeFileBlock(ibgp4_test::CalsFile(
        {{8, "rpelcnt: 000016," + std::to_string(c.lines)}}, std::string(bits.begin(), bits.end())));
    EXPECT_EQ(import(""), 21);
    GlobalFree(host.status.memoryBlock);
    host.status.memoryBlock = nullptr;
    char band[96];
    std::snprintf(band, sizeof band, "107 0,%d 16,%d 16,%d 16x%d -1 1 %08x", c.lines, c.lines - c.rows, c.lines,
                  c.rows, rowsHash(drawn, 0, c.rows));
    EXPECT_THAT(recording.calls({"107"}), ElementsAre(band));
    const auto reports = host.OfKind(STATUS_KIND_ERROR);
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0].arguments[G4_REPORT_ROWS], c.rows);
    EXPECT_EQ(reports[0].arguments[G4_REPORT_LINES], c.lines);
    EXPECT_EQ(reports[0].arguments[G4_REPORT_ENDED], c.ended);
  }
}

}  // namespace
