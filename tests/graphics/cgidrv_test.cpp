// The reference driver cgidrv.flt, driven slot by slot: what it draws in
// every format (read back with libpng, libtiff and poppler), the density and
// the other device-name options, where its bytes go, and the errors it
// reports through its error query.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <future>
#include <random>
#include <sstream>
#include <thread>

#include <ibgp4/graphics.h>

#include "graphics/support.h"
#include "support/rasters.h"

namespace {

using namespace graphics_test;
using ibgp4_test::Bitmap;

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

  int16_t open(const std::string &path, const std::string &format) {
    return call<const char *, const char *, int32_t, intptr_t, StatusRecord *>(303, path.c_str(), format.c_str(),
                                                                              0, 0, &status_);
  }
  // The pending error (0 when none) and its detail.
  std::pair<int16_t, int16_t> error() {
    int32_t wanted = 1, delivered = 0;
    int16_t record[2] = {0, 0};
    call<const int32_t *, int32_t *, int16_t *>(300, &wanted, &delivered, record);
    return {delivered ? record[0] : int16_t{0}, record[1]};
  }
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
  void announce(int16_t columns, int16_t rows, int16_t right, int16_t top, int16_t bottom) {
    CoordCell points[6] = {c(0), c(top), c(right), c(bottom), c(right), c(top)};
    SmallCell dims[2] = {s(columns), s(rows)};
    SmallCell precision = s(-1), three = s(3);
    call<const CoordCell *, const SmallCell *, const SmallCell *, int32_t, int32_t, const SmallCell *, int32_t>(
        143, points, dims, &precision, 0, 1, &three, 0);
  }
  // One band of rows whose top edge lies at y = top, one row a unit high.
  void band(int16_t columns, const std::vector<std::vector<uint8_t>> &rows, int16_t right, int16_t top) {
    const int spacing = (((columns + 7) / 8) + 3) & ~3;
    const int16_t n = static_cast<int16_t>(rows.size());
    std::vector<uint8_t> data(static_cast<size_t>(n) * spacing, 0xEE);  // filler between rows
    for (int r = 0; r < n; ++r) std::memcpy(&data[r * spacing], rows[r].data(), rows[r].size());
    CoordCell points[6] = {c(0), c(top), c(right), c(static_cast<int16_t>(top - n)), c(right), c(top)};
    SmallCell dims[2] = {s(columns), s(n)};
    SmallCell precision = s(-1);
    call<const CoordCell *, const SmallCell *, const SmallCell *, int32_t, const uint8_t *>(107, points, dims,
                                                                                        &precision, 1, data.data());
  }
  // Announces and sends a cell array of columns x rows cells spanning the
  // rectangle (0, top) to (right, bottom), in bands of `band` rows.
  void cells(int16_t columns, const std::vector<std::vector<uint8_t>> &rows, int16_t right, int16_t top,
             int16_t bottom, int band) {
    const int16_t count = static_cast<int16_t>(rows.size());
    announce(columns, count, right, top, bottom);
    CoordCell points[6] = {c(0), c(top), c(right), c(bottom), c(right), c(top)};
    SmallCell dims[2] = {s(columns), s(count)};
    SmallCell precision = s(-1);
    const int spacing = (((columns + 7) / 8) + 3) & ~3;
    const int step = (top - bottom) / count;
    for (int first = 0; first < count; first += band) {
      int n = std::min(band, count - first);
      std::vector<uint8_t> data(static_cast<size_t>(n) * spacing, 0xEE);  // filler between rows
      for (int r = 0; r < n; ++r) std::memcpy(&data[r * spacing], rows[first + r].data(), rows[first + r].size());
      points[3] = c(static_cast<int16_t>(points[1].integer - n * step));
      dims[1] = s(static_cast<int16_t>(n));
      call<const CoordCell *, const SmallCell *, const SmallCell *, int32_t, const uint8_t *>(107, points, dims,
                                                                                          &precision, 1, data.data());
      points[1] = points[3];
      points[5] = points[3];
    }
    call(144);
  }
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

Bitmap bitmap(int width, int height, const std::vector<uint8_t> &bits) {
  Bitmap image;
  image.width = width;
  image.height = height;
  image.bits.assign(bits.begin(), bits.end());
  return image;
}

// The pixels of a PBM, PNG, TIFF or PDF output, read by an independent
// reader; the PDF drawn by poppler at `dpi`.
Bitmap decode(const std::string &path, const std::string &format, int dpi = 200) {
  Bitmap image;
  bool ok = false;
  if (format == "pbm") ok = ibgp4_test::ParsePbm(read(path), image);
  if (format == "png") ok = ibgp4_test::ReadPng(path, image);
  if (format == "tiff") ok = ibgp4_test::ReadTiff(path, image);
  if (format == "pdf") ok = ibgp4_test::RenderPdf(path, dpi, image);
  EXPECT_TRUE(ok) << path << " is not a readable " << format;
  return image;
}

size_t entries(const std::string &folder) {
  return static_cast<size_t>(std::distance(fs::directory_iterator(folder), fs::directory_iterator()));
}

const char *const kFormats[] = {"pbm", "png", "tiff", "pdf"};

// 20 x 3 cells: rows of 3 bytes, the last 4 bits of each row padding.
const std::vector<std::vector<uint8_t>> kRows = {{0x80, 0x01, 0x0F}, {0xFF, 0x00, 0xFF}, {0x12, 0x34, 0x50}};
// The same rows with the low four bits of each third byte cleared: 0x0F becomes 0x00 and 0xFF
// becomes 0xF0, so padding sent by the caller must not reach the file.
const std::vector<uint8_t> kBits = {0x80, 0x01, 0x00, 0xFF, 0x00, 0xF0, 0x12, 0x34, 0x50};

TEST(Cgidrv, DrawsBandsTopDownInEveryFormat) {
  TempDir dir;
  for (int band : {1, 2, 3}) {
    for (const std::string format : kFormats) {
      const std::string out = dir.file("out." + format);
      {
        Driver driver;
        ASSERT_EQ(driver.open(out, ""), 0) << format;
        driver.picture(20, 3);
        driver.cells(20, kRows, 20, 3, 0, band);
        driver.close();
        EXPECT_EQ(driver.error().first, 0) << format;
      }
      EXPECT_TRUE(decode(out, format) == bitmap(20, 3, kBits)) << format << " in bands of " << band;
    }
  }
  EXPECT_EQ(read(dir.file("out.pbm")), pbm(20, 3, kBits));
  EXPECT_TRUE(ibgp4_test::QpdfChecks(dir.file("out.pdf")));
  EXPECT_EQ(entries(dir.path()), 4u) << "temporary files left";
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

// The second device name: the format (or the path's extension) and options
// after semicolons; anything the driver cannot use fails the open with 20,
// an output it cannot create with 303.
TEST(Cgidrv, DeviceNames) {
  TempDir dir;
  fs::create_directory(dir.file("folder"));
  struct Case {
    std::string path, name;
    int16_t result;
  };
  const Case cases[] = {
      {dir.file("out.gif"), "", 20},
      {dir.file("out.pbm"), "gif", 20},
      {dir.file("out.gif"), "PBM", 0},
      {dir.file("out.TIF"), "", 0},
      {dir.file("out.tiff"), "", 0},
      {dir.file("out.pdf"), "", 0},
      {dir.file("out"), "tif", 0},
      {dir.file("out"), "png;dpi=300;threads=2", 0},
      {dir.file("out.png"), ";DPI=72", 0},
      {dir.file("out"), "png;dpi=0", 20},
      {dir.file("out"), "png;dpi=65536", 20},
      {dir.file("out"), "png;dpi=3e2", 20},
      {dir.file("out"), "png;dpi= 300", 20},
      {dir.file("out"), "png;dpi=", 20},
      {dir.file("out"), "png;dpi", 20},
      {dir.file("out"), "png;threads=0", 20},
      {dir.file("out"), "png;fd=x", 20},
      {dir.file("out.pdf"), "pdf;band=4096", 0},
      {dir.file("out.pdf"), "pdf;band=4095", 20},
      {dir.file("out.pdf"), "pdf;band=2M", 20},
      {dir.file("out"), "png;partial=keep", 0},
      {dir.file("out"), "png;partial=drop", 0},
      {dir.file("out"), "png;partial=yes", 20},
      {dir.file("out"), "png;colour=red", 20},
      {dir.file("out"), "png;", 20},
      {dir.file("none/out.pbm"), "", 303},
      {dir.file("folder"), "png", 303},
      {"", "png", 303},
      {"", "null", 0},
  };
  for (const Case &test : cases) {
    Driver driver;
    EXPECT_EQ(driver.open(test.path, test.name), test.result) << test.path << " " << test.name;
    if (test.result == 0) driver.call(307);
  }
  EXPECT_EQ(entries(dir.path()), 1u) << "a device closed without a picture writes nothing";
  EXPECT_TRUE(fs::is_directory(dir.file("folder")));
}

// The density of the dpi option, 200 without one: PNG's pHYs (kept in whole
// pixels a metre), TIFF's resolution tags, and the PDF page's size in points,
// at which poppler draws exactly the picture's pixels.
TEST(Cgidrv, DensityReachesEveryFormat) {
  TempDir dir;
  for (int dpi : {0, 1, 72, 300, 1234, 65535}) {
    for (const std::string format : kFormats) {
      const std::string out = dir.file("out." + format);
      {
        Driver driver;
        ASSERT_EQ(driver.open(out, format + (dpi ? ";dpi=" + std::to_string(dpi) : "")), 0);
        driver.picture(20, 3);
        driver.cells(20, kRows, 20, 3, 0, 3);
        driver.close();
        ASSERT_EQ(driver.error().first, 0);
      }
      const int expected = dpi ? dpi : 200;
      const Bitmap image = decode(out, format, expected);
      EXPECT_TRUE(image == bitmap(20, 3, kBits)) << format << " at " << dpi;
      if (format == "png" || format == "tiff") {
        EXPECT_NEAR(image.dpi, expected, 0.01) << format;
      }
      if (format == "pdf") {
        double width = 0, height = 0;
        ASSERT_TRUE(ibgp4_test::PdfPageSize(out, width, height));
        // pdfinfo rounds to 0.001; the page is written a hair short (1/1024 pixel)
        const double within = 0.002 + 72.0 / expected / 512;
        EXPECT_NEAR(width, 20 * 72.0 / expected, within) << dpi;
        EXPECT_NEAR(height, 3 * 72.0 / expected, within) << dpi;
      }
    }
  }
}

// PDF pages at the ends of the sizes a density gives: wider than 32767
// points at a low density, and a whole number of points at a high one (a
// size written a few millionths short of it must not lose a point). The box
// is strictly under the pixels at the density and at most 1/100 pixel short,
// and poppler draws exactly the picture's pixels.
TEST(Cgidrv, PdfPageSizeHoldsAtEveryDensity) {
  TempDir dir;
  struct Case {
    int16_t width, height;
    int dpi;
  };
  const Case cases[] = {{500, 3, 1}, {32767, 2, 3}, {3, 1000, 2}, {3519, 5, 63342}, {910, 2, 65520},
                        {4, 3519, 63342}, {101, 7, 65535}};
  for (const Case &test : cases) {
    const std::string out = dir.file("out.pdf");
    const int bytes = (test.width + 7) / 8;
    std::mt19937 random(static_cast<uint32_t>(test.width));
    std::vector<std::vector<uint8_t>> rows(test.height, std::vector<uint8_t>(bytes));
    std::vector<uint8_t> bits;
    for (std::vector<uint8_t> &row : rows) {
      for (uint8_t &byte : row) byte = static_cast<uint8_t>(random());
      row.back() &= ibgp4_test::LastByteMask(test.width);
      bits.insert(bits.end(), row.begin(), row.end());
    }
    int16_t error = 0;
    {
      Driver driver;
      ASSERT_EQ(driver.open(out, "pdf;dpi=" + std::to_string(test.dpi)), 0);
      driver.picture(test.width, test.height);
      driver.cells(test.width, rows, test.width, test.height, 0, test.height);
      driver.close();
      error = driver.error().first;
    }
    const std::string pdf = read(out);
    const size_t box = pdf.find("/MediaBox [");
    EXPECT_EQ(error, 0) << test.width << "x" << test.height << " at " << test.dpi;
    if (error != 0 || box == std::string::npos) continue;
    double size[4] = {};
    std::istringstream numbers(pdf.substr(box + 11, 64));
    for (double &value : size) numbers >> value;
    for (int k : {0, 1}) {
      const double pixels = size[2 + k] * test.dpi / 72, wanted = k == 0 ? test.width : test.height;
      EXPECT_LT(pixels, wanted) << test.width << "x" << test.height << " at " << test.dpi;
      EXPECT_GE(pixels, wanted - 0.01) << test.width << "x" << test.height << " at " << test.dpi;
    }
    EXPECT_TRUE(decode(out, "pdf", test.dpi) == bitmap(test.width, test.height, bits))
        << test.width << "x" << test.height << " at " << test.dpi;
    EXPECT_TRUE(ibgp4_test::QpdfChecks(out));
  }
}

// A page of many stripes: random noise above (which PNG stores, as deflate
// gains nothing there) and lines below, coded by helper threads, the PDF's
// image cut into bands of a few KiB drawn one over the last row of the one
// before. Every reader gets exactly the pixels, poppler at two densities.
TEST(Cgidrv, LargeBusyPagesAreExactInEveryFormat) {
  TempDir dir;
  constexpr int kWidth = 1203, kHeight = 900, kBytes = (kWidth + 7) / 8;
  std::mt19937 random(4);
  std::vector<std::vector<uint8_t>> rows(kHeight, std::vector<uint8_t>(kBytes, 0));
  std::vector<uint8_t> bits;
  for (int y = 0; y < kHeight; ++y) {
    for (int b = 0; b < kBytes; ++b)
      rows[y][b] = y < kHeight / 2 ? static_cast<uint8_t>(random()) : (y % 9 == 0 || b % 17 == 0) ? 0xFF : 0x00;
    rows[y][kBytes - 1] &= ibgp4_test::LastByteMask(kWidth);
    bits.insert(bits.end(), rows[y].begin(), rows[y].end());
  }
  for (int dpi : {200, 300}) {
    for (const std::string format : kFormats) {
      const std::string out = dir.file("out." + format);
      {
        Driver driver;
        ASSERT_EQ(driver.open(out, format + ";threads=4;band=4096;dpi=" + std::to_string(dpi)), 0);
        driver.picture(kWidth, kHeight);
        driver.cells(kWidth, rows, kWidth, kHeight, 0, 37);
        driver.close();
        ASSERT_EQ(driver.error().first, 0) << format;
      }
      EXPECT_TRUE(decode(out, format, dpi) == bitmap(kWidth, kHeight, bits)) << format << " at " << dpi;
    }
    EXPECT_TRUE(ibgp4_test::QpdfChecks(dir.file("out.pdf")));
    const std::string pdf = read(dir.file("out.pdf"));
    size_t images = 0;
    for (size_t at = pdf.find("/Subtype /Image"); at != std::string::npos; at = pdf.find("/Subtype /Image", at + 1))
      ++images;
    EXPECT_GT(images, 5u) << "the page is not in bands";
    // Stored noise: no more than the rows and the framing of its blocks.
    EXPECT_LT(fs::file_size(dir.file("out.png")), kHeight * (kBytes + 1) + 1000u);
  }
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
// file stays as it was); otherwise the picture is written whole, with white
// rows where no band came, in every format.
// A picture the bands did not finish: a stop (the host still answers its
// poll with a stop) is never written; otherwise it replaces the output only
// when the device name asks for it with partial=keep.
TEST(Cgidrv, IncompletePictureStoppedOrDamaged) {
  TempDir dir;
  const struct {
    int32_t stop;
    const char *options;
    bool written;
  } cases[] = {{1, ";partial=keep", false}, {1, "", false}, {0, "", false},
               {0, ";partial=drop", false}, {0, ";partial=keep", true}};
  for (const std::string format : kFormats) {
    const std::string out = dir.file("out." + format);
    for (const auto &c : cases) {
      SCOPED_TRACE(format + c.options + (c.stop ? " stopped" : ""));
      std::ofstream(out) << "old";
      answer = c.stop;
      polls = 0;
      Driver driver;
      ASSERT_EQ(driver.open(out, c.options), 0);
      driver.picture(20, 3);
      driver.announce(20, 3, 20, 3, 0);
      driver.band(20, {{0xFF, 0xFF, 0xF0}}, 20, 3);
      driver.call(144);
      driver.close();
      EXPECT_EQ(polls, 1);
      EXPECT_EQ(driver.error(), std::make_pair(int16_t(c.stop ? 901 : 0), int16_t{0}));
      if (c.written) {
        EXPECT_TRUE(decode(out, format) == bitmap(20, 3, {0xFF, 0xFF, 0xF0, 0, 0, 0, 0, 0, 0}));
      } else {
        EXPECT_EQ(read(out), "old");
      }
      EXPECT_EQ(entries(dir.path()), 1u) << "temporary files left";
    }
    fs::remove(out);
  }
  answer = 0;
}

// Rows go out as the bands arrive: a band that skips rows leaves them white;
// a band above the rows already written cannot be drawn and is refused.
TEST(Cgidrv, BandsOutOfOrder) {
  TempDir dir;
  const std::string out = dir.file("out.pbm");
  Driver driver;
  ASSERT_EQ(driver.open(out, ";partial=keep"), 0);  // two of the four rows are drawn
  driver.picture(8, 4);
  driver.announce(8, 4, 8, 4, 0);
  driver.band(8, {{0x81}}, 8, 3);  // the second row: the first stays white
  EXPECT_EQ(driver.error().first, 0);
  driver.band(8, {{0xFF}}, 8, 4);  // the first row, after the second was written
  EXPECT_EQ(driver.error().first, 20);
  driver.band(8, {{0x18}}, 8, 1);  // the last row: the third stays white
  driver.call(144);
  driver.close();
  EXPECT_EQ(driver.error().first, 0);
  EXPECT_EQ(read(out), pbm(8, 4, {0x00, 0x81, 0x00, 0x18}));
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

TEST(Cgidrv, EmptyPictureIsAnEmptyPbmOnly) {
  TempDir dir;
  for (const std::string format : kFormats) {
    const std::string out = dir.file("out." + format);
    Driver driver;
    ASSERT_EQ(driver.open(out, ""), 0);
    driver.picture(0, 0);
    driver.close();
    if (format == "pbm") {
      EXPECT_EQ(driver.error().first, 0);
      EXPECT_EQ(read(out), "P4\n0 0\n");
    } else {
      EXPECT_EQ(driver.error().first, 20) << format;
      EXPECT_FALSE(fs::exists(out)) << format;
    }
  }
}

// Reads everything written into a FIFO or a pipe until its writer closes it.
std::future<std::string> drain(const std::string &fifo) {
  return std::async(std::launch::async, [fifo] { return read(fifo); });
}
std::future<std::string> drain(int fd) {
  return std::async(std::launch::async, [fd] {
    std::string data;
    char chunk[4096];
    for (ssize_t n; (n = ::read(fd, chunk, sizeof chunk)) > 0;) data.append(chunk, static_cast<size_t>(n));
    ::close(fd);
    return data;
  });
}

void drawSample(Driver &driver) {
  driver.picture(20, 3);
  driver.cells(20, kRows, 20, 3, 0, 2);
  driver.close();
}

// An output that exists and is not a regular file is written in place: no
// temporary file beside it, and it is never replaced or removed, also when
// the picture is stopped. TIFF, which libtiff finishes by seeking back, goes
// through a scratch file first.
TEST(Cgidrv, FifoAndLinkToOneAreWrittenInPlace) {
  TempDir dir;
  const std::string fifo = dir.file("fifo"), link = dir.file("link");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  fs::create_symlink(fifo, link);
  for (const std::string &target : {fifo, link}) {
    for (const std::string format : kFormats) {
      std::future<std::string> received = drain(target);
      {
        Driver driver;
        ASSERT_EQ(driver.open(target, format), 0);
        drawSample(driver);
        EXPECT_EQ(driver.error().first, 0) << format;
      }
      const std::string copy = dir.file("copy." + format);
      std::ofstream(copy, std::ios::binary) << received.get();
      EXPECT_TRUE(decode(copy, format) == bitmap(20, 3, kBits)) << target << " " << format;
      fs::remove(copy);
    }
    // Stopped: what went out stays out, and the FIFO stays.
    std::future<std::string> received = drain(target);
    answer = 1;
    {
      Driver driver;
      ASSERT_EQ(driver.open(target, "pbm"), 0);
      driver.picture(20, 3);
      driver.announce(20, 3, 20, 3, 0);
      driver.band(20, {{0xFF, 0xFF, 0xF0}}, 20, 3);
      driver.close();
      EXPECT_EQ(driver.error().first, 901);
    }
    answer = 0;
    received.get();
  }
  EXPECT_TRUE(fs::is_fifo(fs::symlink_status(fifo)));
  EXPECT_TRUE(fs::is_symlink(fs::symlink_status(link)));
  EXPECT_EQ(entries(dir.path()), 2u) << "temporary files beside the FIFO";
}

// fd=N: the host's own descriptor, written in place and left open for the
// host, whether a pipe or a regular file (where TIFF is written directly).
TEST(Cgidrv, HostDescriptorIsWrittenInPlaceAndLeftOpen) {
  TempDir dir;
  for (const std::string format : kFormats) {
    int ends[2];
    ASSERT_EQ(pipe(ends), 0);
    std::future<std::string> received = drain(ends[0]);
    {
      Driver driver;
      ASSERT_EQ(driver.open("", format + ";fd=" + std::to_string(ends[1])), 0) << format;
      drawSample(driver);
      EXPECT_EQ(driver.error().first, 0) << format;
    }
    EXPECT_EQ(fcntl(ends[1], F_GETFD), 0) << "the host's descriptor was closed";
    ::close(ends[1]);
    const std::string copy = dir.file("copy." + format);
    std::ofstream(copy, std::ios::binary) << received.get();
    EXPECT_TRUE(decode(copy, format) == bitmap(20, 3, kBits)) << format << " through a pipe";

    const std::string file = dir.file("host." + format);
    const int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(fd, 0);
    {
      Driver driver;
      ASSERT_EQ(driver.open("ignored.gif", format + ";fd=" + std::to_string(fd)), 0);
      drawSample(driver);
      EXPECT_EQ(driver.error().first, 0) << format;
    }
    EXPECT_EQ(lseek(fd, 0, SEEK_CUR), static_cast<off_t>(fs::file_size(file))) << format << ": left at the end";
    ::close(fd);
    EXPECT_TRUE(decode(file, format) == bitmap(20, 3, kBits)) << format << " into the host's file";
  }
  EXPECT_FALSE(fs::exists("ignored.gif"));
}

// A descriptor that cannot be written: the failure is reported (304), not
// taken for success.
TEST(Cgidrv, FailedWriteIsReported) {
  TempDir dir;
  const std::string file = dir.touch("read-only");
  for (const std::string format : kFormats) {
    const int fd = ::open(file.c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    Driver driver;
    ASSERT_EQ(driver.open("", format + ";fd=" + std::to_string(fd)), 0);
    drawSample(driver);
    EXPECT_EQ(driver.error().first, 304) << format;
    ::close(fd);
  }
}

}  // namespace
