// CellArrayABand: rows re-spaced in place, bands of at most 32768 bytes, the
// corner points moved down the picture.
#include <gtest/gtest.h>

#include <memory>

#include "gp4/fake_driver.h"

namespace {

struct Band {
  std::unique_ptr<FilterSetup> setup = std::make_unique<FilterSetup>();
  fake_driver::Driver driver;
  CoordCell points[6] = {};
  SmallCell dims[2] = {};

  Band(int columns, int lines, int top) {
    setup->driver = &driver.record;
    points[1].integer = static_cast<int16_t>(top);
    points[2].integer = static_cast<int16_t>(columns);
    points[4].integer = static_cast<int16_t>(columns);
    points[5].integer = static_cast<int16_t>(top);
    dims[0].integer = static_cast<int16_t>(columns);
    dims[1].integer = static_cast<int16_t>(lines);
  }
  int32_t send(std::vector<uint8_t> &strip, int rows) {
    return CellArrayABand(setup.get(), strip.data(), points, dims, -1, rows);
  }
};

TEST(CellArrayBand, RowsAreSpreadToFourByteSpacingInPlace) {
  // 100 pixels: 13 bytes a row, spaced 16; row 0 stays.
  Band band(100, 3, 500);
  std::vector<uint8_t> strip(48, 0xEE);
  for (int r = 0; r < 3; ++r)
    for (int i = 0; i < 13; ++i) strip[r * 13 + i] = static_cast<uint8_t>(r * 16 + i);
  EXPECT_EQ(band.send(strip, 3), 0);
  for (int r = 0; r < 3; ++r)
    for (int i = 0; i < 13; ++i) EXPECT_EQ(strip[r * 16 + i], r * 16 + i) << r << " " << i;
  // The bytes between a row's end and the next row start are left as they were.
  // Bytes 13 to 15 held row 1's first three bytes before the move, and still do.
  EXPECT_EQ(strip[13], 16);
  EXPECT_EQ(strip[15], 18);
  EXPECT_EQ(strip[47], 0xEE);
  ASSERT_EQ(band.driver.of(107).size(), 1u);
  EXPECT_EQ(band.driver.of(107)[0].rows, strip.data());

  // 32 pixels: 4 bytes a row already; nothing moves.
  Band narrow(32, 2, 10);
  std::vector<uint8_t> rows{1, 2, 3, 4, 5, 6, 7, 8};
  const std::vector<uint8_t> before = rows;
  narrow.send(rows, 2);
  EXPECT_EQ(rows, before);
}

TEST(CellArrayBand, OneBandMovesThePointsDown) {
  Band band(100, 10, 500);
  std::vector<uint8_t> strip(160, 0);
  band.send(strip, 10);
  const auto sent = band.driver.of(107);
  ASSERT_EQ(sent.size(), 1u);
  const int16_t expected[6] = {0, 500, 100, 490, 100, 500};
  for (int i = 0; i < 6; ++i) EXPECT_EQ(sent[0].points[i], expected[i]) << i;
  EXPECT_EQ(sent[0].dims[0], 100);
  EXPECT_EQ(sent[0].dims[1], 10);
  EXPECT_EQ(sent[0].precision, -1);
  EXPECT_EQ(sent[0].words[0], 1);
  EXPECT_EQ(band.points[1].integer, 490);
  EXPECT_EQ(band.points[5].integer, 490);
  EXPECT_EQ(band.points[3].integer, 490);
}

TEST(CellArrayBand, StripsAbove32768BytesAreCutIntoBands) {
  // 3000 rows at spacing 16 (48000 bytes): 2048 rows, then 952.
  Band band(128, 3000, 3000);
  std::vector<uint8_t> strip(48000, 0);
  band.send(strip, 3000);
  const auto sent = band.driver.of(107);
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].dims[1], 2048);
  EXPECT_EQ(sent[0].points[1], 3000);
  EXPECT_EQ(sent[0].points[3], 952);
  EXPECT_EQ(sent[0].rows, strip.data());
  EXPECT_EQ(sent[1].dims[1], 952);
  EXPECT_EQ(sent[1].points[1], 952);
  EXPECT_EQ(sent[1].points[3], 0);
  EXPECT_EQ(sent[1].rows, strip.data() + 2048 * 16);
  EXPECT_EQ(band.dims[1].integer, 952);

  // The band height follows the dimensions' row count on entry.
  Band small(128, 1000, 3000);
  small.send(strip, 3000);
  const auto bands = small.driver.of(107);
  ASSERT_EQ(bands.size(), 3u);
  EXPECT_EQ(bands[0].dims[1], 1000);
  EXPECT_EQ(bands[2].points[3], 0);
}

TEST(CellArrayBand, DegenerateCountsEndAtOnce) {
  // A zero row count sends nothing; dimensions holding 0 rows, or 0
  // columns, still end with every row sent.
  Band none(16, 5, 5);
  std::vector<uint8_t> strip(64, 0);
  EXPECT_EQ(none.send(strip, 0), 0);
  EXPECT_TRUE(none.driver.of(107).empty());

  Band zeroRows(16, 0, 5);
  zeroRows.send(strip, 5);
  ASSERT_EQ(zeroRows.driver.of(107).size(), 1u);
  EXPECT_EQ(zeroRows.driver.of(107)[0].dims[1], 5);

  Band zeroColumns(0, 5, 5);
  zeroColumns.send(strip, 5);
  ASSERT_EQ(zeroColumns.driver.of(107).size(), 1u);
  EXPECT_EQ(zeroColumns.points[1].integer, 0);
}

// Nothing to send from, or nowhere to put the points: nothing is sent and
// nothing is touched.
TEST(CellArrayBand, MissingStripPointsOrDimensionsSendNothing) {
  for (int missing = 0; missing < 3; ++missing) {
    Band band(16, 4, 100);
    std::vector<uint8_t> strip(64, 0x5A);
    const int32_t result =
        CellArrayABand(band.setup.get(), missing == 0 ? nullptr : strip.data(), missing == 1 ? nullptr : band.points,
                       missing == 2 ? nullptr : band.dims, -1, 4);
    EXPECT_EQ(result, 0) << missing;
    EXPECT_TRUE(band.driver.of(107).empty()) << missing;
    EXPECT_EQ(band.points[1].integer, 100) << missing;
    EXPECT_EQ(band.dims[1].integer, 4) << missing;
    EXPECT_EQ(strip, std::vector<uint8_t>(64, 0x5A)) << missing;
  }
}

// Without a setup there is no driver: the bands go nowhere, but the rows are
// spread and the points still move down as if they had been sent.
TEST(CellArrayBand, WithoutSetupThePointsStillMove) {
  Band band(100, 3, 500);
  std::vector<uint8_t> strip(48, 0);
  strip[13] = 0x77;  // row 1's first byte
  EXPECT_EQ(CellArrayABand(nullptr, strip.data(), band.points, band.dims, -1, 3), 0);
  EXPECT_TRUE(band.driver.of(107).empty());
  EXPECT_EQ(strip[16], 0x77);
  EXPECT_EQ(band.points[1].integer, 497);
  EXPECT_EQ(band.points[5].integer, 497);
}

}  // namespace
