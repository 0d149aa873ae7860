// The driver's Group 4 coder: every corpus page and a table of hostile row
// patterns come out exactly as libtiff's coder makes them, and decode to
// the same pixels through libtiff, through the filter's decoder and through
// the step-by-step reference decoder of the tests; the page coder's helper
// threads and its bands change nothing of that.
#include <gtest/gtest.h>
#include <tiffio.h>

#include <array>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "g4_encoder.h"
#include "g4_page_coder.h"
#include "gp4/fixtures.h"
#include "gp4/harness.h"
#include "support/temp_dir.h"

namespace {

using cgidrv::G4Encoder;
using cgidrv::G4PageCoder;

struct Image {
  int width = 0, height = 0;
  std::vector<uint8_t> bits;  // rows of (width + 7) / 8 bytes, 1 = black

  size_t rowBytes() const { return (static_cast<size_t>(width) + 7) / 8; }
  const uint8_t *row(int y) const { return bits.data() + rowBytes() * static_cast<size_t>(y); }
};

// An image whose pixel (x, y) is black where `black` says so.
Image draw(int width, int height, const std::function<bool(int x, int y)> &black) {
  Image image{width, height, {}};
  image.bits.assign(image.rowBytes() * static_cast<size_t>(height), 0);
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x)
      if (black(x, y)) image.bits[image.rowBytes() * y + x / 8] |= static_cast<uint8_t>(0x80 >> (x % 8));
  return image;
}

// Rows of runs: each row starts white and changes colour after each run
// length the generator gives, until the row is full.
Image runs(int width, int height, const std::function<int(int y, int k)> &run) {
  Image image{width, height, {}};
  image.bits.assign(image.rowBytes() * static_cast<size_t>(height), 0);
  for (int y = 0; y < height; ++y) {
    bool black = false;
    for (int x = 0, k = 0; x < width; ++k, black = !black) {
      const int end = std::min(width, x + run(y, k));
      for (; x < end; ++x)
        if (black) image.bits[image.rowBytes() * y + x / 8] |= static_cast<uint8_t>(0x80 >> (x % 8));
    }
  }
  return image;
}

std::vector<uint8_t> ours(const Image &image) {
  G4Encoder encoder(image.width);
  std::vector<uint8_t> data;
  for (int y = 0; y < image.height; ++y) {
    encoder.codeRow(image.row(y));
    // Taken at uneven times, as the page coder takes them.
    if (y % 7 == 3) {
      data.insert(data.end(), encoder.out().bytes(), encoder.out().bytes() + encoder.out().byteCount());
      encoder.out().takeBytes();
    }
  }
  encoder.finish();
  data.insert(data.end(), encoder.out().bytes(), encoder.out().bytes() + encoder.out().byteCount());
  return data;
}

// The page coder's data, its helpers and its bands as asked.
using Digest = std::array<uint8_t, cgidrv::CodedDigest::kSize>;

std::vector<uint8_t> paged(const Image &image, int threads, uint64_t bandBytes,
                           std::vector<G4PageCoder::Band> *bands = nullptr, Digest *digest = nullptr,
                           size_t stripeBytes = G4PageCoder::kStripeBytes) {
  std::vector<uint8_t> data;
  G4PageCoder coder(
      image.width, threads, bandBytes,
      [&](const uint8_t *bytes, size_t size) {
        data.insert(data.end(), bytes, bytes + size);
        return true;
      },
      stripeBytes);
  for (int y = 0; y < image.height; ++y) EXPECT_TRUE(coder.row(image.row(y)));
  EXPECT_TRUE(coder.finish());
  if (bands) *bands = coder.bands();
  if (digest) {
    uint8_t bytes[cgidrv::CodedDigest::kSize];
    coder.digest().get(bytes);
    std::copy(std::begin(bytes), std::end(bytes), digest->begin());
  }
  return data;
}


void quietLibtiff() {
  TIFFSetErrorHandler(nullptr);
  TIFFSetWarningHandler(nullptr);
}

TIFF *startTiff(const std::string &path, const Image &image) {
  TIFF *tiff = TIFFOpen(path.c_str(), "w");
  if (!tiff) return nullptr;
  TIFFSetField(tiff, TIFFTAG_IMAGEWIDTH, static_cast<uint32_t>(image.width));
  TIFFSetField(tiff, TIFFTAG_IMAGELENGTH, static_cast<uint32_t>(image.height));
  TIFFSetField(tiff, TIFFTAG_BITSPERSAMPLE, 1);
  TIFFSetField(tiff, TIFFTAG_SAMPLESPERPIXEL, 1);
  TIFFSetField(tiff, TIFFTAG_COMPRESSION, COMPRESSION_CCITTFAX4);
  TIFFSetField(tiff, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_MINISWHITE);
  TIFFSetField(tiff, TIFFTAG_FILLORDER, FILLORDER_MSB2LSB);
  TIFFSetField(tiff, TIFFTAG_ROWSPERSTRIP, static_cast<uint32_t>(image.height));
  return tiff;
}

// libtiff's coder on the same rows: the oracle for the coded bytes.
std::vector<uint8_t> libtiffs(const Image &image) {
  quietLibtiff();
  const ibgp4_test::TempDir scratch("g4_coder_test");
  const std::string path = scratch.file("oracle.tif");
  TIFF *tiff = startTiff(path, image);
  EXPECT_NE(tiff, nullptr);
  if (!tiff) return {};
  std::vector<uint8_t> row(image.rowBytes());
  for (int y = 0; y < image.height; ++y) {
    std::copy(image.row(y), image.row(y) + image.rowBytes(), row.begin());
    EXPECT_EQ(TIFFWriteScanline(tiff, row.data(), static_cast<uint32_t>(y), 0), 1);
  }
  TIFFClose(tiff);
  tiff = TIFFOpen(path.c_str(), "r");
  std::vector<uint8_t> data(static_cast<size_t>(TIFFGetStrileByteCount(tiff, 0)));
  TIFFReadRawStrip(tiff, 0, data.data(), static_cast<tmsize_t>(data.size()));
  TIFFClose(tiff);
  return data;
}

// The pixels libtiff's decoder makes of Group 4 data for rows of `width`.
std::vector<uint8_t> libtiffDecodes(const std::vector<uint8_t> &data, int width, int height) {
  quietLibtiff();
  const ibgp4_test::TempDir scratch("g4_coder_test");
  const std::string path = scratch.file("decode.tif");
  Image shape{width, height, {}};
  TIFF *tiff = startTiff(path, shape);
  EXPECT_NE(tiff, nullptr);
  if (!tiff) return {};
  std::vector<uint8_t> copy(data);
  TIFFWriteRawStrip(tiff, 0, copy.data(), static_cast<tmsize_t>(copy.size()));
  TIFFClose(tiff);
  tiff = TIFFOpen(path.c_str(), "r");
  std::vector<uint8_t> pixels, row(shape.rowBytes());
  for (int y = 0; y < height && tiff; ++y) {
    if (TIFFReadScanline(tiff, row.data(), static_cast<uint32_t>(y), 0) != 1) break;
    pixels.insert(pixels.end(), row.begin(), row.end());
  }
  if (tiff) TIFFClose(tiff);
  return pixels;
}

std::vector<uint8_t> rowsOf(const reference::Outcome &outcome) {
  std::vector<uint8_t> pixels;
  for (const reference::Strip &strip : outcome.strips) pixels.insert(pixels.end(), strip.bytes.begin(), strip.bytes.end());
  return pixels;
}

// Every check an image's data must pass.
void expectExact(const Image &image) {
  const std::vector<uint8_t> data = ours(image);
  EXPECT_EQ(data, libtiffs(image)) << "not the bytes libtiff codes";
  EXPECT_EQ(libtiffDecodes(data, image.width, image.height), image.bits) << "libtiff decodes other pixels";
  harness::Options options;
  options.rowsPerStrip = std::max(1, 32767 / static_cast<int>(image.rowBytes()));
  const reference::Outcome fast = harness::fast(data, image.width, image.height, options);
  EXPECT_EQ(fast.result, 0);
  EXPECT_EQ(rowsOf(fast), image.bits) << "the filter decodes other pixels";
  // The step-by-step decoder goes a pixel at a time: small images only.
  if (static_cast<int64_t>(image.width) * image.height <= (1 << 21)) {
    const reference::Outcome slow = harness::slow(data, image.width, image.height, options);
    EXPECT_EQ(slow.result, 0);
    EXPECT_EQ(rowsOf(slow), image.bits) << "the reference decoder decodes other pixels";
  }
}

struct Pattern {
  const char *name;
  std::function<Image()> make;
};

const Pattern kPatterns[] = {
    {"all white", [] { return draw(64, 3, [](int, int) { return false; }); }},
    {"all black 1728 wide", [] { return draw(1728, 4, [](int, int) { return true; }); }},
    {"all black 32767 wide", [] { return draw(32767, 3, [](int, int) { return true; }); }},
    {"all white 32767 wide", [] { return draw(32767, 2, [](int, int) { return false; }); }},
    {"alternating pixels", [] { return draw(77, 6, [](int x, int) { return x % 2 == 0; }); }},
    {"alternating pixels, other phase", [] { return draw(77, 6, [](int x, int) { return x % 2 == 1; }); }},
    {"checkerboard", [] { return draw(130, 40, [](int x, int y) { return (x + y) % 2 == 0; }); }},
    {"checkerboard 32767 wide", [] { return draw(32767, 5, [](int x, int y) { return (x + y) % 2 == 1; }); }},
    {"alternating rows", [] { return draw(91, 20, [](int, int y) { return y % 2 == 0; }); }},
    {"black last pixel", [] { return draw(65, 4, [](int x, int) { return x == 64; }); }},
    {"black first pixel", [] { return draw(65, 4, [](int x, int) { return x == 0; }); }},
    // Each vertical offset from -3 to 3, and just past it (horizontal).
    {"edges moving by -4 to 4", [] { return draw(200, 81, [](int x, int y) { return x >= 100 + (y % 9 - 4) * (y / 9); }); }},
    // White runs L and black runs 5300 - L after a white row, for every L:
    // every terminating and make-up code of both colours, and the runs
    // longer than 2560 that take several make-up codes.
    {"runs of every length to 5300",
     [] { return runs(5400, 2 * 5301, [](int y, int k) { return y % 2 ? (k == 0 ? y / 2 : k == 1 ? 5300 - y / 2 : 5400) : 5400; }); }},
    {"runs around 63, 64, 1728, 2560 and 2624",
     [] {
       static const int lengths[] = {62, 63, 64, 65, 127, 128, 1727, 1728, 1729, 1791, 1792, 2559, 2560, 2561, 2623, 2624, 2625, 5120, 5184, 7743};
       return runs(20000, 40, [](int y, int k) { return lengths[(y + k) % 20]; });
     }},
    {"random widths and runs", [] {
       std::mt19937 random(12);
       return runs(2999, 300, [&](int, int) { return 1 + static_cast<int>(random() % (random() % 4 == 0 ? 300 : 5)); });
     }},
    {"random noise", [] {
       std::mt19937 random(7);
       return draw(1203, 400, [&](int, int) { return random() % 2 == 1; });
     }},
};

TEST(G4Coder, HostilePatternsAreExact) {
  for (const Pattern &pattern : kPatterns) {
    SCOPED_TRACE(pattern.name);
    expectExact(pattern.make());
  }
}

TEST(G4Coder, EveryWidthFromOneTo64IsExact) {
  std::mt19937 random(3);
  for (int width = 1; width <= 64; ++width) {
    SCOPED_TRACE(width);
    expectExact(draw(width, 9, [&](int, int) { return random() % 3 == 0; }));
  }
}

TEST(G4Coder, EveryCorpusPageIsExact) {
  for (const fixtures::Fixture &fixture : fixtures::all()) {
    if (fixture.name.find(".im.") == std::string::npos) continue;  // each bitmap once
    SCOPED_TRACE(fixture.name);
    expectExact(Image{fixture.expected.width, fixture.expected.height, fixture.expected.rows});
  }
}

// Many stripes of 16 KiB, joined at every bit offset: the same data, and
// the same digest (a PDF's identifier), with helpers as without; a page that
// differs in one pixel has another digest.
TEST(G4PageCoder, HelpersChangeNothing) {
  std::mt19937 random(5);
  Image noise = draw(333, 3000, [&](int x, int y) { return (x * y + static_cast<int>(random() % 7)) % 5 == 0; });
  const std::vector<uint8_t> alone = ours(noise);
  Digest one, four, changed;
  EXPECT_EQ(paged(noise, 1, 0, nullptr, &one), alone);
  EXPECT_EQ(paged(noise, 4, 0, nullptr, &four), alone);
  EXPECT_EQ(one, four);
  noise.bits[noise.bits.size() / 2] ^= 0x10;
  paged(noise, 4, 0, nullptr, &changed);
  EXPECT_NE(changed, one);
  const Image wide = draw(32767, 12, [](int x, int y) { return (x / (y + 1)) % 2 == 0; });
  EXPECT_EQ(paged(wide, 3, 0), ours(wide));
}

// Bands: each decodes on its own to its rows, the last row of each is the
// first of the next, and together they are the whole page.
TEST(G4PageCoder, BandsDecodeEachToTheirRows) {
  std::mt19937 random(9);
  const Image noise = draw(640, 1500, [&](int, int) { return random() % 2 == 1; });
  for (int threads : {1, 4}) {
    SCOPED_TRACE(threads);
    std::vector<G4PageCoder::Band> bands;
    const std::vector<uint8_t> data = paged(noise, threads, 20000, &bands);
    ASSERT_GT(bands.size(), 3u);
    uint64_t offset = 0;
    for (size_t k = 0; k < bands.size(); ++k) {
      const G4PageCoder::Band &band = bands[k];
      SCOPED_TRACE(k);
      EXPECT_EQ(band.offset, offset);
      offset += band.size;
      EXPECT_EQ(band.firstRow, k == 0 ? 0 : bands[k - 1].firstRow + bands[k - 1].rows - 1);
      if (k + 1 < bands.size()) {
        EXPECT_GE(band.size, 20000u);
      }
      const std::vector<uint8_t> own(data.begin() + static_cast<long>(band.offset),
                                     data.begin() + static_cast<long>(band.offset + band.size));
      const std::vector<uint8_t> expected(noise.row(band.firstRow), noise.row(band.firstRow) + band.rows * noise.rowBytes());
      EXPECT_EQ(libtiffDecodes(own, noise.width, band.rows), expected);
      harness::Options options;
      options.rowsPerStrip = 32767 / 80;
      EXPECT_EQ(rowsOf(harness::fast(own, noise.width, band.rows, options)), expected);
    }
    EXPECT_EQ(offset, data.size());
    EXPECT_EQ(bands.back().firstRow + bands.back().rows, noise.height);
  }
  // A page smaller than a band is one band.
  std::vector<G4PageCoder::Band> bands;
  const std::vector<uint8_t> data = paged(noise, 4, 10'000'000, &bands);
  ASSERT_EQ(bands.size(), 1u);
  EXPECT_EQ(bands[0].size, data.size());
  EXPECT_EQ(data, ours(noise));
}

// A page has kMaxBands bands at most (a PDF page names no more images):
// past them the last band takes the rest of the page, and still decodes to
// its rows.
TEST(G4PageCoder, APageHasAtMostMaxBands) {
  std::mt19937 random(3);
  const int height = 2 * static_cast<int>(G4PageCoder::kMaxBands);
  const Image noise = draw(8, height, [&](int, int) { return random() % 2 == 1; });
  std::vector<G4PageCoder::Band> bands;
  const std::vector<uint8_t> data = paged(noise, 2, 1, &bands, nullptr, 1);
  ASSERT_EQ(bands.size(), G4PageCoder::kMaxBands);
  const G4PageCoder::Band &last = bands.back();
  EXPECT_EQ(last.firstRow + last.rows, height);
  EXPECT_GT(last.rows, 300);
  EXPECT_EQ(last.offset + last.size, data.size());
  const std::vector<uint8_t> own(data.begin() + static_cast<long>(last.offset), data.end());
  const std::vector<uint8_t> expected(noise.row(last.firstRow), noise.row(last.firstRow) + last.rows * noise.rowBytes());
  EXPECT_EQ(libtiffDecodes(own, noise.width, last.rows), expected);
}

TEST(G4PageCoder, AFailedSinkStopsTheCoding) {
  for (int threads : {1, 4}) {
    int calls = 0;
    G4PageCoder coder(800, threads, 0, [&](const uint8_t *, size_t) { return ++calls < 2; });
    std::mt19937 random(1);
    std::vector<uint8_t> row(100);
    bool ok = true;
    for (int y = 0; y < 20000 && ok; ++y) {
      for (uint8_t &byte : row) byte = static_cast<uint8_t>(random());
      ok = coder.row(row.data());
    }
    EXPECT_FALSE(ok && coder.finish()) << threads;
    EXPECT_EQ(calls, 2);
  }
}

}  // namespace
