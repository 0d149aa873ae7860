// The reference driver cgidrv.flt, driven slot by slot: what it draws, the
// files it writes, and the errors it reports through its error query.
#include <png.h>

#include <cstring>

#include <ibgp4/graphics.h>

#include "graphics/support.h"

namespace {

using namespace graphics_test;

const std::string kDriver = std::string(IBGP4_DRIVER_DIR) + "/cgidrv.flt";

CoordCell c(int16_t v) {
  CoordCell cell{};
  cell.integer = v;
  return cell;
}
SmallCell s(int16_t v) {
  SmallCell cell{};
  cell.integer = v;
  return cell;
}

// Shared by all tests in the file, so a test that changes it has to set it back to 0.
int32_t answer;  // what the host's status procedure answers to polls
int32_t polls;
// Gives the same answer to every kind of call but counts only the polls.
int32_t statusProc(intptr_t, int32_t kind, int32_t, int32_t, int32_t, int32_t, intptr_t *) {
  if (kind == 0) ++polls;
  return answer;
}

// One driver instance, with typed calls of its slots.
class Driver {
 public:
  Driver() {
    LoadedLibraryRecord *library = UnxLoadSharedLib(kDriver.c_str());
    EXPECT_NE(library, nullptr);
    // A library that does not load leaves driver_ null, which the destructor checks before
    // closing.
    driver_ = library ? OpenGDSF(library) : nullptr;
    EXPECT_NE(driver_, nullptr);
    // open() passes the address of status_ to the driver, so the record has to live as long as the
    // driver instance.
    status_.statusProc = statusProc;
  }
  ~Driver() {
    if (driver_) CloseGDSF(driver_);
  }

  // The slot is cast to a function taking exactly the types in A, with the instance in front. A
  // wrong type would not be caught by the compiler, so callers spell the types out wherever
  // deduction would give another one, such as a non-const pointer or a plain int.
  template <typename... A>
  int16_t call(int slot, A... args) {
    auto f = reinterpret_cast<int16_t (*)(void *, A...)>(driver_->operations[slot]);
    return f(driver_->instance, args...);
  }

  // An empty format leaves the choice to the file extension; a given one overrides it, in either
  // case of letters, as the device open test shows.
  int16_t open(const std::string &path, const std::string &format) {
    return call<const char *, const char *, int32_t, intptr_t, StatusRecord *>(303, path.c_str(), format.c_str(),
                                                                              0, 0, &status_);
  }
  // The pending error (0 when none) and its detail.
  std::pair<int16_t, int16_t> error() {
    // Asks for one record. A delivered error is taken off the driver, so a second query returns 0.
    int32_t wanted = 1, delivered = 0;
    int16_t record[2] = {0, 0};
    call<const int32_t *, int32_t *, int16_t *>(300, &wanted, &delivered, record);
    return {delivered ? record[0] : int16_t{0}, record[1]};
  }
  // Goes through the slots that must come before any cells: the picture's start, its rectangle,
  // its body, then two colours. By default index 0 is white and index 1 black, so a set bit is a
  // black pixel, as in PBM.
  void picture(int16_t width, int16_t height, const uint8_t colours[6] = nullptr) {
    call<const char *>(5, "PICTURE 1");
    const CoordCell rect[4] = {c(0), c(0), c(width), c(height)};
    call<const CoordCell *>(58, rect);
    call<const CoordCell *>(310, rect);
    call(6);
    const uint8_t standard[6] = {255, 255, 255, 0, 0, 0};
    if (!colours) colours = standard;
    SmallCell table[6];
    for (int i = 0; i < 6; ++i) table[i] = s(colours[i]);
    SmallCell start = s(0);
    call<const SmallCell *, int16_t, const SmallCell *>(181, &start, 2, table);
  }
  // Announces and sends a cell array of columns x rows cells spanning the
  // rectangle (0, top) to (right, bottom), in bands of `band` rows.
  void cells(int16_t columns, const std::vector<std::vector<uint8_t>> &rows, int16_t right, int16_t top,
             int16_t bottom, int band) {
    const int16_t count = static_cast<int16_t>(rows.size());
    CoordCell points[6] = {c(0), c(top), c(right), c(bottom), c(right), c(top)};
    SmallCell dims[2] = {s(columns), s(count)};
    SmallCell precision = s(-1), three = s(3);
    call<const CoordCell *, const SmallCell *, const SmallCell *, int32_t, int32_t, const SmallCell *, int32_t>(
        143, points, dims, &precision, 0, 1, &three, 0);
    // 20 columns pack into 3 bytes and are spaced 4 apart.
    const int spacing = (((columns + 7) / 8) + 3) & ~3;
    // Height of one cell row in picture units: 2 rows over a height of 4 give 2. The division is
    // whole, so the height should be a multiple of the row count, and rows must not be empty.
    const int step = (top - bottom) / count;
    for (int first = 0; first < count; first += band) {
      int n = std::min(band, count - first);
      // If the driver took filler for pixels, the 0xEE bytes would show up in the picture.
      std::vector<uint8_t> data(static_cast<size_t>(n) * spacing, 0xEE);  // filler between rows
      for (int r = 0; r < n; ++r) std::memcpy(&data[r * spacing], rows[first + r].data(), rows[first + r].size());
      // The bottom of this band. Three rows from top 3 in bands of two give 3 to 1, then 1 to 0.
      points[3] = c(static_cast<int16_t>(points[1].integer - n * step));
      dims[1] = s(static_cast<int16_t>(n));
      call<const CoordCell *, const SmallCell *, const SmallCell *, int32_t, const uint8_t *>(107, points, dims,
                                                                                          &precision, 1, data.data());
      // Both points on the top edge move to the bottom of the band just sent, where the next one
      // starts.
      points[1] = points[3];
      points[5] = points[3];
    }
    call(144);
  }
  // Ends the picture first and then closes the device; tests read the output and the pending error
  // only after this.
  void close() {
    call(7);
    call(306);
  }
  StatusRecord status_{};

 private:
  GraphicsDriver *driver_ = nullptr;
};

std::string read(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Builds the raw P4 form: a text header, then rows packed into whole bytes with 1 for black.
std::string pbm(int width, int height, const std::vector<uint8_t> &bits) {
  return "P4\n" + std::to_string(width) + " " + std::to_string(height) + "\n" +
         std::string(bits.begin(), bits.end());
}

// Decodes a bilevel PNG into PBM-style rows (1 = black).
std::vector<uint8_t> decodePng(const std::string &path, int &width, int &height) {
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  std::vector<uint8_t> bits;
  // On failure the rows come back empty and width and height are untouched, so a comparison with
  // the expected bits fails.
  if (!png_image_begin_read_from_file(&image, path.c_str())) return bits;
  // Asks libpng for one grey byte per pixel whatever the file's own depth, so the loop below can
  // index by pixel.
  image.format = PNG_FORMAT_GRAY;
  std::vector<uint8_t> grey(PNG_IMAGE_SIZE(image));
  if (!png_image_finish_read(&image, nullptr, grey.data(), 0, nullptr)) return bits;
  width = static_cast<int>(image.width);
  height = static_cast<int>(image.height);
  const int stride = (width + 7) / 8;
  bits.assign(static_cast<size_t>(stride) * height, 0);
  // Values below 128 count as black. Pixel 9 of a row sets bit 0x40 of its second byte.
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x)
      if (grey[static_cast<size_t>(y) * width + x] < 128) bits[y * stride + x / 8] |= 0x80 >> (x % 8);
  return bits;
}

// 20 x 3 cells: rows of 3 bytes, the last 4 bits of each row padding.
const std::vector<std::vector<uint8_t>> kRows = {{0x80, 0x01, 0x0F}, {0xFF, 0x00, 0xFF}, {0x12, 0x34, 0x50}};
// The same rows with the low four bits of each third byte cleared: 0x0F becomes 0x00 and 0xFF
// becomes 0xF0, so padding sent by the caller must not reach the file.
const std::vector<uint8_t> kBits = {0x80, 0x01, 0x00, 0xFF, 0x00, 0xF0, 0x12, 0x34, 0x50};

TEST(Cgidrv, DrawsBandsTopDownAsPbmAndPng) {
  TempDir dir;
  // One, two and three rows a band must all give the same file, including the uneven split of 2 +
  // 1.
  for (int band : {1, 2, 3}) {
    for (const char *format : {"pbm", "png"}) {
      const std::string out = dir.file(std::string("out.") + format);
      {
        Driver driver;
        ASSERT_EQ(driver.open(out, ""), 0);
        driver.picture(20, 3);
        driver.cells(20, kRows, 20, 3, 0, band);
        driver.close();
        EXPECT_EQ(driver.error().first, 0);
      }
      if (std::string(format) == "pbm") {
        EXPECT_EQ(read(out), pbm(20, 3, kBits)) << band;
      } else {
        int width = 0, height = 0;
        EXPECT_EQ(decodePng(out, width, height), kBits) << band;
        EXPECT_EQ(width, 20);
        EXPECT_EQ(height, 3);
      }
    }
  }
  // Each round overwrites the same two files, so anything beyond out.pbm and out.png is a
  // leftover.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 2) << "temporary files left";
}

TEST(Cgidrv, ColourTableAndScaling) {
  TempDir dir;
  const std::string out = dir.file("out.pbm");
  {
    // Index 0 black and index 1 white: the picture comes out inverted.
    Driver driver;
    ASSERT_EQ(driver.open(out, "pbm"), 0);
    // 250 instead of 255 checks that a light colour still comes out white.
    const uint8_t inverted[6] = {0, 0, 0, 250, 250, 250};
    driver.picture(20, 3, inverted);
    driver.cells(20, kRows, 20, 3, 0, 3);
    driver.close();
  }
  std::vector<uint8_t> inverted = kBits;
  // Every third byte holds only four pixels, so only its upper half is flipped and the padding
  // stays 0: 0x50 becomes 0xA0.
  for (size_t i = 0; i < inverted.size(); ++i) inverted[i] ^= (i % 3 == 2) ? 0xF0 : 0xFF;
  EXPECT_EQ(read(out), pbm(20, 3, inverted));
  {
    // 2 x 2 cells over a 4 x 4 picture: every cell covers 2 x 2 pixels.
    Driver driver;
    ASSERT_EQ(driver.open(out, "pbm"), 0);
    driver.picture(4, 4);
    // The first row has its left cell set and the second its right cell, so the four output rows
    // are 1100, 1100, 0011 and 0011.
    driver.cells(2, {{0x80}, {0x40}}, 4, 4, 0, 2);
    driver.close();
  }
  EXPECT_EQ(read(out), pbm(4, 4, {0xC0, 0xC0, 0x30, 0x30}));
}

TEST(Cgidrv, DeviceOpenFailures) {
  TempDir dir;
  struct Case {
    std::string path, format;
    int16_t result;
  };
  // An unknown format gives 20 and an output that cannot be created, or has no name, gives 303.
  // The null format needs no path.
  const Case cases[] = {
      {dir.file("out.gif"), "", 20},       {dir.file("out.pbm"), "tiff", 20},
      {dir.file("none/out.pbm"), "", 303}, {"", "png", 303},
      {dir.file("out.gif"), "PBM", 0},     {"", "null", 0},
  };
  for (const Case &test : cases) {
    Driver driver;
    EXPECT_EQ(driver.open(test.path, test.format), test.result) << test.path << " " << test.format;
    if (test.result == 0) {
      driver.call(307);
      EXPECT_FALSE(fs::exists(test.path)) << "a device closed without a picture writes nothing";
    }
  }
  EXPECT_TRUE(fs::is_empty(dir.path()));
}

TEST(Cgidrv, NullFormatWritesNothing) {
  TempDir dir;
  Driver driver;
  // The path has a usable extension, so only the given format keeps the file from being written.
  ASSERT_EQ(driver.open(dir.file("out.pbm"), "null"), 0);
  driver.picture(20, 3);
  driver.cells(20, kRows, 20, 3, 0, 3);
  driver.close();
  EXPECT_EQ(driver.error().first, 0);
  EXPECT_TRUE(fs::is_empty(dir.path()));
}

// A picture left incomplete: the driver asks the host whether it stopped the
// import. A stop is reported as the escape and leaves no output (an existing
// file stays as it was); otherwise the partial picture is written.
TEST(Cgidrv, IncompletePictureStoppedOrDamaged) {
  TempDir dir;
  const std::string out = dir.file("out.pbm");
  for (int32_t stop : {1, 0}) {
    // An existing file lets the test tell an untouched output from one that was replaced.
    std::ofstream(out) << "old";
    answer = stop;
    polls = 0;
    Driver driver;
    ASSERT_EQ(driver.open(out, ""), 0);
    driver.picture(20, 3);
    // The array is announced with three rows, but only the top one, y = 3 to 2, is sent before it
    // is closed.
    CoordCell points[6] = {c(0), c(3), c(20), c(0), c(20), c(3)};
    SmallCell dims[2] = {s(20), s(3)};
    SmallCell precision = s(-1), three = s(3);
    driver.call<const CoordCell *, const SmallCell *, const SmallCell *, int32_t, int32_t, const SmallCell *,
                int32_t>(143, points, dims, &precision, 0, 1, &three, 0);
    const uint8_t row[4] = {0xFF, 0xFF, 0xF0, 0};
    points[3] = c(2);
    dims[1] = s(1);
    driver.call<const CoordCell *, const SmallCell *, const SmallCell *, int32_t, const uint8_t *>(
        107, points, dims, &precision, 1, row);
    driver.call(144);
    driver.close();
    // The driver has to ask exactly once for the whole incomplete picture.
    EXPECT_EQ(polls, 1);
    if (stop) {
      EXPECT_EQ(driver.error(), std::make_pair(int16_t{901}, int16_t{0}));
      EXPECT_EQ(read(out), "old");
    } else {
      EXPECT_EQ(driver.error().first, 0);
      // The sent row is 20 black pixels; the two rows that never came stay white.
      EXPECT_EQ(read(out), pbm(20, 3, {0xFF, 0xFF, 0xF0, 0, 0, 0, 0, 0, 0}));
    }
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1) << "temporary files left";
  }
  // The answer is global, so a stop left set would affect later tests.
  answer = 0;
}

TEST(Cgidrv, ErrorQueryDeliversOnlyWhenAsked) {
  TempDir dir;
  Driver driver;
  ASSERT_EQ(driver.open(dir.file("out.pbm"), ""), 0);
  driver.call(306);  // a device closed with no picture has nothing to write
  // Starts at 7 so that a 0 afterwards proves the driver wrote it.
  int32_t wanted = 0, delivered = 7;
  int16_t record[2] = {0, 0};
  driver.call<const int32_t *, int32_t *, int16_t *>(300, &wanted, &delivered, record);
  EXPECT_EQ(delivered, 0);
  // Asking for no records must not use up the error: it is still delivered here, and only the next
  // query finds nothing.
  EXPECT_EQ(driver.error().first, 20);
  EXPECT_EQ(driver.error().first, 0);
  EXPECT_TRUE(fs::is_empty(dir.path()));
}

TEST(Cgidrv, EmptyPictureIsAnEmptyPbmButNoPng) {
  TempDir dir;
  for (const char *format : {"pbm", "png"}) {
    const std::string out = dir.file(std::string("out.") + format);
    Driver driver;
    ASSERT_EQ(driver.open(out, ""), 0);
    driver.picture(0, 0);
    driver.close();
    // PBM can state a size of 0 by 0 with no data after it, while PNG does not allow a zero width
    // or height, so there the driver reports 20 and leaves no file.
    if (std::string(format) == "pbm") {
      EXPECT_EQ(driver.error().first, 0);
      EXPECT_EQ(read(out), "P4\n0 0\n");
    } else {
      EXPECT_EQ(driver.error().first, 20);
      EXPECT_FALSE(fs::exists(out));
    }
  }
}

}  // namespace
