// An in-process driver table that records the cell-array slots (107, 143,
// 144): the corner points, dimensions, cells and a copy of each band's rows.
#pragma once

#include <cstring>
#include <vector>

#include <ibgp4/ibgp4.h>

namespace fake_driver {

// Stands in for a graphics driver by noting each call made through its table. The three slot
// functions turn their arguments into a Call and append it to one shared list, which a test reads
// back whole or by slot. Building a Driver empties that list, so tests should use one at a time
// and read its calls before making the next.
struct Call {
  int slot;
  int16_t points[6];
  int16_t dims[2];
  int16_t precision;
  int32_t words[3];  // 107: the mode; 143: the three integers
  int16_t cell6;     // 143: the second small cell
  const uint8_t *rows;
  std::vector<uint8_t> bytes;  // 107: dims[1] rows at 4-byte spacing
};

// A static inside an inline function gives one list for the whole program, even when several
// source files include this header.
inline std::vector<Call> &calls() {
  static std::vector<Call> recorded;
  return recorded;
}

// Value-initialising the record leaves fields a slot does not use at zero and rows null.
inline Call base(int slot, const CoordCell *points, const SmallCell *dims) {
  Call call{};
  call.slot = slot;
  for (int i = 0; i < 6; ++i) call.points[i] = points[i].integer;
  call.dims[0] = dims[0].integer;
  call.dims[1] = dims[1].integer;
  return call;
}

inline int16_t cellArray(void *, const CoordCell points[6], const SmallCell dims[2],
                         const SmallCell *precision, int32_t mode, const uint8_t *rows) {
  Call call = base(107, points, dims);
  call.precision = precision->integer;
  call.words[0] = mode;
  call.rows = rows;
  // Rows are rounded up to 4 bytes: 40 pixels take 5 bytes, spaced at 8. The unsigned cast lets
  // widths above 32767 survive the signed field.
  const int spacing = ((static_cast<uint16_t>(dims[0].integer) + 7) / 8 + 3) / 4 * 4;
  call.bytes.assign(rows, rows + static_cast<size_t>(spacing) * dims[1].integer);
  calls().push_back(call);
  return 0;
}

inline int16_t beginCellArray(void *, const CoordCell points[6], const SmallCell dims[2],
                              const SmallCell *precision, int32_t word4, int32_t word5,
                              const SmallCell *cell6, int32_t word7) {
  Call call = base(143, points, dims);
  call.precision = precision->integer;
  call.words[0] = word4;
  call.words[1] = word5;
  call.words[2] = word7;
  call.cell6 = cell6->integer;
  calls().push_back(call);
  return 0;
}

inline int16_t endCellArray(void *) {
  Call call{};
  call.slot = 144;
  calls().push_back(call);
  return 0;
}

// A driver record whose table holds the three recording slots.
struct Driver {
  DriverOp table[GDSF_SLOT_COUNT] = {};
  int instance = 0;
  GraphicsDriver record{nullptr, &instance, table};
  Driver() {
    calls().clear();
    GdsfSetSlot<GDSF_SLOT_CELL_ARRAY>(table, cellArray);
    GdsfSetSlot<GDSF_SLOT_BEGIN_CELL_ARRAY>(table, beginCellArray);
    GdsfSetSlot<GDSF_SLOT_END_CELL_ARRAY>(table, endCellArray);
  }
  std::vector<Call> of(int slot) const {
    std::vector<Call> found;
    for (const Call &call : calls())
      if (call.slot == slot) found.push_back(call);
    return found;
  }
};

}  // namespace fake_driver
