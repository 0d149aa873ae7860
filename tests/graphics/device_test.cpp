// The device and picture calls against the recording driver: the slots called
// with their arguments, the errors fetched, translated and reported.
#include <sys/mman.h>

#include <cstdio>
#include <cstring>
#include <memory>

#include "graphics/graphics.h"
#include "graphics/support.h"

namespace {

using namespace graphics_test;
using testing::ElementsAre;
using testing::IsEmpty;

// A setup block with the recording driver open and the host attached.
class Device {
 public:
  // The failure list has to be in place before OpenGDSF runs, because the recorder reads the slot
  // failures once, while it opens the instance.
  explicit Device(const std::string &failures = "") : recording_(failures), setup_(new FilterSetup()) {
    setup_->statusRecord = &host.record;
    setup_->progressSpan = 100;
    std::strcpy(setup_->deviceString1, "out.pbm");
    std::strcpy(setup_->deviceString2, "pbm");
    setup_->deviceParameter = 77;
    setup_->driver = OpenGDSF(nullptr);
    EXPECT_NE(setup_->driver, nullptr);
  }
  ~Device() {
    // This body runs before the members are destroyed, so slot 308 and UnLoadGDSF are still called
    // with the recording in place.
    if (setup_->driver) CloseGDSF(setup_->driver);
  }
  FilterSetup *setup() { return setup_.get(); }
  // The calls after the driver's open, up to now.
  std::vector<std::string> calls() const {
    // The first two lines come from the open itself, C_OpenCGI and C_GetGDSFAddr, so the iterator
    // needs at least two recorded calls, which a successful open gives.
    std::vector<std::string> all = recording_.calls();
    return std::vector<std::string>(all.begin() + 2, all.end());
  }
  Host host;

 private:
  Recording recording_;
  std::unique_ptr<FilterSetup> setup_;
};

// Formats an address with the same %p that the recorder uses for the status record, so that the
// two texts can be compared.
std::string pointer(const void *p) {
  char text[32];
  std::snprintf(text, sizeof text, "%p", p);
  return text;
}

TEST(MapError, WholeTable) {
  struct Case {
    int32_t code, detail, expected;
  };
  // The codes sit on both sides of each boundary: 19 gives 26, 20 gives 65, 21 and 26 give 12, and
  // 27 is back at 26. The detail matters for code 302, where 269 gives 9 while 0 and 2 give 14.
  // The negative codes give 26, even -300, whose positive twin gives 27.
  const Case cases[] = {
      {0, 0, 0},     {1, 0, 26},    {19, 0, 26},   {20, 0, 65},   {21, 0, 12},   {26, 0, 12},
      {27, 0, 26},   {75, 0, 26},   {76, 0, 0},    {77, 0, 26},   {160, 0, 26},  {161, 0, 13},
      {166, 0, 13},  {167, 0, 26},  {168, 0, 25},  {169, 0, 26},  {299, 0, 26},  {300, 0, 27},
      {301, 0, 23},  {302, 269, 9}, {302, 0, 14},  {302, 2, 14},  {303, 0, 15},  {304, 0, 19},
      {305, 0, 19},  {306, 0, 26},  {900, 0, 26},  {901, 0, 61},  {902, 0, 26},  {32767, 0, 26},
      {-1, 0, 26},   {-300, 0, 26}, {-32768, 0, 26},
  };
  for (const Case &c : cases) EXPECT_EQ(maperror(c.code, c.detail), c.expected) << c.code << "/" << c.detail;
}

TEST(OpenDevice, TellsTheHostThenOpensAndActivates) {
  Device device;
  EXPECT_EQ(OpenDevice(device.setup()), 0);
  EXPECT_THAT(device.host.calls, ElementsAre("0 -1 0 100 0"));
  // The 303 line holds deviceString1, deviceString2, a zero, deviceParameter and the address of
  // the status record. Each "300 1 none" is an error query that found nothing pending.
  EXPECT_THAT(device.calls(), ElementsAre("303 out.pbm|pbm|0|77|" + pointer(&device.host.record), "300 1 none",
                                          "305 out.pbm", "300 1 none"));
}

TEST(OpenDevice, Failures) {
  struct Case {
    std::string failures;
    int32_t code;
    std::vector<std::string> sequence;
  };
  const Case cases[] = {
      // The open's own result: no error query, no activation.
      {"303=5", 26, {"303"}},
      {"303=302", 14, {"303"}},
      {"303=76", 0, {"303"}},
      // The device opened, then an error is fetched: it is closed again.
      {"303+=304", 19, {"303", "300", "307"}},
      {"303+=168", 25, {"303", "300", "307"}},
      {"305=302/269", 9, {"303", "300", "305", "300", "307"}},
      {"305=304", 19, {"303", "300", "305", "300", "307"}},
  };
  for (const Case &c : cases) {
    Device device(c.failures);
    EXPECT_EQ(OpenDevice(device.setup()), c.code) << c.failures;
    std::vector<std::string> heads;
    for (const std::string &call : device.calls()) heads.push_back(call.substr(0, call.find(' ')));
    EXPECT_EQ(heads, c.sequence) << c.failures;
    if (c.code) EXPECT_THAT(device.host.errors(), ElementsAre(c.code)) << c.failures;
    else EXPECT_THAT(device.host.errors(), IsEmpty());
  }
}

// Without a status record the host is not told; the device still opens,
// and its error still fails the open.
TEST(OpenDevice, WithoutStatusRecordTheHostIsNotTold) {
  for (const char *failures : {"", "305=304"}) {
    Device device(failures);
    device.setup()->statusRecord = nullptr;
    EXPECT_EQ(OpenDevice(device.setup()), failures[0] ? 19 : 0) << failures;
    EXPECT_EQ(device.calls().at(0), "303 out.pbm|pbm|0|77|" + pointer(nullptr)) << failures;
    EXPECT_THAT(device.host.calls, IsEmpty()) << failures;
  }
}

TEST(CgiError, WithoutRecordTheCodeIsStillTranslated) {
  Device device("29=302/269");
  gdsf::vdcType(device.setup()->driver, 0);
  EXPECT_EQ(cgierror(device.setup(), nullptr), 9);
  EXPECT_EQ(cgierror(device.setup(), nullptr), 0);
  EXPECT_THAT(device.calls(), ElementsAre("29 0", "300 1 302/269", "300 1 none"));
}

TEST(CloseDevice, BothStepsAndTheirErrors) {
  struct Case {
    std::string failures;
    int32_t code;
    std::vector<int32_t> reported;
  };
  // In "306=161,307=300" the query after slot 306 delivers 161, reported as 13, and slot 307 then
  // returns 300, reported as 27. The later error becomes the result, but both reach the host.
  const Case cases[] = {
      {"", 0, {}},
      {"306=901", 61, {}},             // the escape is returned, not reported
      {"306=302", 14, {14}},
      {"306=302/269", 9, {9}},
      {"307=5", 26, {26}},
      {"307=302", 14, {14}},           // detail 2: never 9
      {"306=161,307=300", 27, {13, 27}},
      {"306=901,307=76", 61, {}},      // a close that means "no error" keeps the escape
  };
  for (const Case &c : cases) {
    Device device(c.failures);
    EXPECT_EQ(CloseDevice(device.setup()), c.code) << c.failures;
    // Slot 307 has to be called even when slot 306 failed. No query follows it, since its code
    // comes back as the result.
    EXPECT_THAT(device.calls(), ElementsAre("306", testing::StartsWith("300"), "307")) << c.failures;
    EXPECT_EQ(device.host.errors(), c.reported) << c.failures;
  }
}

TEST(Picture, BeginAndEndCallsAndTheirErrors) {
  Device device("5=161,6=20");
  EXPECT_EQ(BeginPic(device.setup(), "PICTURE 1"), 13);
  EXPECT_EQ(BeginPicBody(device.setup()), 65);
  EXPECT_EQ(EndPic(device.setup()), 0);
  // Slots 5 and 6 are each followed by a query, which also clears the error, so 161 does not hide
  // the later 20. Slot 7 has no query after it.
  EXPECT_THAT(device.calls(), ElementsAre("5 PICTURE 1", "300 1 161/0", "6", "300 1 20/0", "7"));
  EXPECT_THAT(device.host.errors(), ElementsAre(13, 65));
}

TEST(SetViewport, ScalingUnlessCodeOneThenTheRectangle) {
  Device device;
  CoordCell rect[4] = {};
  const int16_t values[4] = {0, 0, 2560, 3300};
  for (int i = 0; i < 4; ++i) {
    // The fill has to come before the assignment below, which would otherwise be overwritten.
    std::memset(&rect[i], 0x55, sizeof rect[i]);  // the copy carries the integers only
    rect[i].integer = values[i];
  }
  SetViewport(device.setup(), 0, rect, 2);
  SetViewport(device.setup(), 0, rect, 1);
  // The call with code 2 goes through slot 51 with the real value 1 and then sets the rectangle.
  // Code 1 skips slot 51, which leaves three lines for two calls.
  EXPECT_THAT(device.calls(), ElementsAre("51 2 1", "310 0 0 2560 3300", "310 0 0 2560 3300"));
  EXPECT_THAT(device.host.calls, IsEmpty());
}

// In real mode (any mode but 0) the rectangle's cells are copied whole.
TEST(SetViewport, RealRectangleIsCopiedWhole) {
  static CoordCell seen[4];
  DriverOp table[GDSF_SLOT_COUNT] = {};
  table[GDSF_SLOT_VIEWPORT] = reinterpret_cast<DriverOp>(+[](void *, const CoordCell rect[4]) -> int16_t {
    std::memcpy(seen, rect, sizeof seen);
    return 0;
  });
  int instance = 0;
  GraphicsDriver driver{nullptr, &instance, table};
  FilterSetup setup{};
  setup.driver = &driver;
  const double values[4] = {0.5, -1.25, 2560.75, 3300.0};
  CoordCell rect[4];
  for (int i = 0; i < 4; ++i) rect[i].real = values[i];
  SetViewport(&setup, 1, rect, 1);
  for (int i = 0; i < 4; ++i) EXPECT_EQ(seen[i].real, values[i]) << i;
}

TEST(SetColorTable, PacksEachColourIntoThreeCells) {
  Device device;
  const uint8_t colours[9] = {255, 255, 255, 0, 0, 0, 1, 2, 3};
  EXPECT_EQ(SetColorTable(device.setup(), 0, 2, colours), 0);
  EXPECT_EQ(SetColorTable(device.setup(), 7, 3, colours), 0);
  EXPECT_EQ(SetColorTable(device.setup(), 0, 0, colours), 0);
  EXPECT_EQ(SetColorTable(device.setup(), 4, -3, colours), 0);  // a negative count is none
  const uint8_t grey[3] = {128, 129, 130};
  EXPECT_EQ(SetBackgroundColor(device.setup(), grey), 0);
  EXPECT_THAT(device.calls(), ElementsAre("181 0 2 255 255 255 0 0 0", "181 7 3 255 255 255 0 0 0 1 2 3",
                                          "181 0 0", "181 4 0", "59 128 129 130"));
}

// A colour count whose records would not fit in 32 bits of bytes fails with
// "no memory" instead of writing past a short allocation. The colours are a
// reserved, never-touched mapping: nothing of them may be read.
TEST(SetColorTable, ACountTooLargeForItsRecordsFails) {
  const int32_t count = 0x40000000;  // 3 x 4 bytes each: 12 GiB, 0 in 32 bits
  const size_t bytes = size_t{3} * static_cast<size_t>(count);
  void *colours = mmap(nullptr, bytes, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  ASSERT_NE(colours, MAP_FAILED);
  FilterSetup setup{};
  EXPECT_EQ(SetColorTable(&setup, 0, count, static_cast<const uint8_t *>(colours)), FILTER_ERR_RESOURCE);
  munmap(colours, bytes);
}

TEST(ChkEsc, EscapeFirstThenThePendingDriverError) {
  {
    Device device("5=168");
    BeginPic(device.setup(), "x");  // leaves nothing pending: BeginPic fetched it
    device.host.pollAnswer = 1;
    device.host.confirmAnswer = 1;
    EXPECT_EQ(chk_esc(device.setup()), 61);
    // The escape wins before the driver is asked: no slot 300 or 301 call follows the two lines
    // left by BeginPic.
    EXPECT_THAT(device.calls(), ElementsAre("5 x", "300 1 168/0"));
  }
  {
    Device device("29=168");
    // This calls slot 29 directly, with no error query after it, so 168 is still pending when
    // chk_esc starts.
    gdsf::vdcType(device.setup()->driver, 0);
    EXPECT_EQ(chk_esc(device.setup()), 25);
    EXPECT_EQ(chk_esc(device.setup()), 0);
    EXPECT_THAT(device.calls(), ElementsAre("29 0", "300 1 168/0", "301", "300 1 none"));
    EXPECT_THAT(device.host.errors(), IsEmpty());  // chk_esc reports nothing itself
  }
}

}  // namespace
