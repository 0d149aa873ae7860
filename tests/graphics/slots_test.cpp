// The typed slot calls reach the right table entry with the instance first
// and the arguments unchanged.
#include <gtest/gtest.h>

#include "graphics/graphics.h"

namespace {

struct Seen {
  int slot = 0;
  void *instance = nullptr;
  const char *name = nullptr;
  int32_t word = 0;
  const CoordCell *points = nullptr;
  const uint8_t *rows = nullptr;
};
Seen seen;

int16_t beginPic(void *instance, const char *name) {
  seen = {};
  seen.slot = 5;
  seen.instance = instance;
  seen.name = name;
  return 11;
}
// The two SmallCell arguments are not recorded, so only the points, the mode and the rows are
// checked.
int16_t cellArray(void *instance, const CoordCell points[6], const SmallCell *, const SmallCell *,
                  int32_t mode, const uint8_t *rows) {
  seen = {};
  seen.slot = 107;
  seen.instance = instance;
  seen.points = points;
  seen.word = mode;
  seen.rows = rows;
  return 0;
}
int16_t closeDevice(void *instance) {
  seen = {};
  seen.slot = 307;
  seen.instance = instance;
  return 5;
}

TEST(GraphicsSlots, TypedCallsReachTheirSlots) {
  DriverOp table[GDSF_SLOT_COUNT] = {};
  table[GDSF_SLOT_BEGIN_PIC] = reinterpret_cast<DriverOp>(&beginPic);
  table[GDSF_SLOT_CELL_ARRAY] = reinterpret_cast<DriverOp>(&cellArray);
  table[GDSF_SLOT_CLOSE_DEVICE] = reinterpret_cast<DriverOp>(&closeDevice);
  int state = 0;
  GraphicsDriver driver{nullptr, &state, table};

  EXPECT_EQ(gdsf::beginPic(&driver, "PICTURE 1"), 11);
  EXPECT_EQ(seen.slot, 5);
  EXPECT_EQ(seen.instance, &state);
  EXPECT_STREQ(seen.name, "PICTURE 1");

  CoordCell points[6] = {};
  SmallCell dims[2] = {};
  SmallCell precision = {};
  const uint8_t rows[4] = {};
  EXPECT_EQ(gdsf::cellArray(&driver, points, dims, &precision, 1, rows), 0);
  EXPECT_EQ(seen.slot, 107);
  EXPECT_EQ(seen.points, points);
  EXPECT_EQ(seen.word, 1);
  EXPECT_EQ(seen.rows, rows);

  EXPECT_EQ(gdsf::closeDevice(&driver), 5);
  EXPECT_EQ(seen.slot, 307);
}

TEST(GraphicsSlots, EmptySlotOrMissingTableYieldsZero) {
  DriverOp table[GDSF_SLOT_COUNT] = {};
  GraphicsDriver driver{nullptr, nullptr, table};
  seen = {};
  EXPECT_EQ(gdsf::closeDevice(&driver), 0);
  EXPECT_EQ(gdsf::endCellArray(&driver), 0);
  GraphicsDriver noTable{nullptr, nullptr, nullptr};
  EXPECT_EQ(gdsf::beginPic(&noTable, "x"), 0);
  EXPECT_EQ(gdsf::beginPic(nullptr, "x"), 0);
  EXPECT_EQ(seen.slot, 0);
}

}  // namespace
