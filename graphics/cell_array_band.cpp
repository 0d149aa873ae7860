// CellArrayABand: one decoded strip to the driver as cell-array bands. The
// rows are spread in place to the driver's 4-byte row spacing, cut into bands
// of at most 32768 bytes, and the corner points move down the picture.
#include <cstring>

#include "graphics.h"

namespace {

constexpr int32_t kBandBytes = 32768;

int16_t coordinate(const CoordCell &cell) { return cell.integer; }
void setCoordinate(CoordCell &cell, int32_t value) { cell.integer = static_cast<int16_t>(value); }

}  // namespace

extern "C" int32_t CellArrayABand(FilterSetup *setup, uint8_t *strip, CoordCell points[6],
                                  SmallCell dims[2], int16_t precision, int32_t rows) {
  if (rows <= 0 || strip == nullptr || points == nullptr || dims == nullptr) return 0;
  // The column count is taken as unsigned 16-bit, as the decoder packed the
  // rows, so that an image wider than 32767 pixels still stays in its buffer.
  const int32_t columns = static_cast<uint16_t>(dims[0].integer);
  const int32_t packed = (columns + 7) / 8;
  const int32_t spacing = (packed + 3) / 4 * 4;

  // Spread the rows from the last down; row 0 stays where it is.
  if (spacing != packed)
    for (int32_t r = rows - 1; r >= 1; --r)
      std::memmove(strip + static_cast<size_t>(r) * spacing, strip + static_cast<size_t>(r) * packed,
                   static_cast<size_t>(packed));

  // Band height from the row count the dimensions held on entry; when that
  // is not positive, or a row holds no bytes, the strip's own row count.
  int32_t height = dims[1].integer;
  if (height < 1 || spacing == 0) height = rows;
  if (spacing > 0) {
    const int64_t bytes = int64_t{spacing} * height;
    height = static_cast<int32_t>((bytes < kBandBytes ? bytes : kBandBytes) / spacing);
    if (height < 1) height = 1;
  }

  SmallCell precisionCell{};
  precisionCell.integer = precision;
  const GraphicsDriver *driver = setup != nullptr ? setup->driver : nullptr;
  for (int32_t first = 0; first < rows;) {
    const int32_t n = rows - first < height ? rows - first : height;
    setCoordinate(points[3], coordinate(points[1]) - n);  // Q.y = P.y - n
    dims[1].integer = static_cast<int16_t>(n);
    gdsf::cellArray(driver, points, dims, &precisionCell, 1, strip + static_cast<size_t>(first) * spacing);
    setCoordinate(points[1], coordinate(points[3]));  // P.y
    setCoordinate(points[5], coordinate(points[3]));  // R.y
    first += n;
  }
  return 0;
}
