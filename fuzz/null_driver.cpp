// A graphics driver that draws nothing, built as cgidrv.flt for the import
// fuzz target and its replay test. Every operation answers 0 and reports no
// errors; the cell-array operation reads every byte of the band it is given,
// so that a band reaching outside the strip buffer shows under the sanitizers,
// and checks the band against the picture's extent: its width, its corner
// points and the rows drawn so far. NullDriverFaults() answers the checks
// that failed since the last call; NullDriverPicture() the rows of the last
// picture and a hash of their pixels, for the target's rows-lost check.
#include <cstdint>

#include <ibgp4/graphics.h>

#define NULL_DRIVER_API extern "C" __attribute__((visibility("default")))

namespace {

struct State {
  LoadedLibraryRecord *library;  // stored by the filter
  uint32_t checksum;             // keeps the band reads from being optimised away
  int32_t width, height;         // the picture's extent (slot 58)
  int32_t rowsDrawn;
};

// Checks that failed, as bits: 1 band width, 2 corner points, 4 more rows
// than the extent.
int faults = 0;

// The rows of the last picture, in the order drawn, and an FNV-1a hash of
// their packed bytes (the driver's row spacing left out).
int32_t pictureRows = 0;
uint32_t pictureHash = 2166136261u;

struct Instance {
  State *state;
  State storage;
};
GDSF_CHECK_DRIVER_STATE(State)

State *of(void *instance) { return *static_cast<State **>(instance); }

int16_t none(void *) { return 0; }
int16_t named(void *, const char *name) {
  if (name)
    while (*name) ++name;
  return 0;
}
int16_t vdcType(void *, int32_t) { return 0; }
int16_t scaling(void *, int16_t, const double *) { return 0; }
int16_t rectangle(void *, const CoordCell *) { return 0; }
int16_t extent(void *instance, const CoordCell *rect) {
  State *s = of(instance);
  if (rect) {
    s->width = rect[2].integer - rect[0].integer;
    s->height = rect[3].integer - rect[1].integer;
  }
  s->rowsDrawn = 0;
  pictureRows = 0;
  pictureHash = 2166136261u;
  return 0;
}
int16_t colour(void *, const SmallCell *) { return 0; }

// The band: dims[1] rows of dims[0] one-bit pixels, each row at a spacing of
// its byte length rounded up to four bytes.
int16_t cellArray(void *instance, const CoordCell *points, const SmallCell *dims, const SmallCell *,
                  int32_t, const uint8_t *rows) {
  if (!dims || !rows) return 0;
  State *s = of(instance);
  const int32_t columns = dims[0].integer, count = dims[1].integer;
  if (columns != s->width) faults |= 1;
  // P top left, Q bottom right, R top right; the band runs from P.y down to Q.y.
  if (points && (points[1].integer - points[3].integer != count || points[3].integer < 0 ||
                 points[5].integer != points[1].integer || points[2].integer != columns))
    faults |= 2;
  s->rowsDrawn += count;
  if (s->rowsDrawn > s->height) faults |= 4;
  if (columns <= 0 || count <= 0) return 0;
  const int32_t bytes = (columns + 7) / 8, spacing = (bytes + 3) / 4 * 4;
  uint32_t sum = 0, hash = pictureHash;
  for (int32_t r = 0; r < count; ++r) {
    for (int32_t i = 0; i < bytes; ++i) {
      const uint8_t byte = rows[static_cast<int64_t>(r) * spacing + i];
      sum += byte;
      hash = (hash ^ byte) * 16777619u;
    }
  }
  s->checksum += sum;
  pictureRows += count;
  pictureHash = hash;
  return 0;
}
int16_t beginCellArray(void *, const CoordCell *, const SmallCell *, const SmallCell *, int32_t,
                       int32_t, const SmallCell *, int32_t) {
  return 0;
}
int16_t colourTable(void *, const SmallCell *, int16_t count, const SmallCell *colours) {
  uint32_t sum = 0;
  for (int16_t i = 0; colours && i < count * 3; ++i) sum += colours[i].byte;
  return static_cast<int16_t>(sum & 0);
}
int16_t errorInquiry(void *, const int32_t *, int32_t *delivered, int16_t *) {
  if (delivered) *delivered = 0;
  return 0;
}
int16_t openDevice(void *, const char *, const char *, int32_t, intptr_t, StatusRecord *) {
  return 0;
}
int16_t hostStrings(void *, const char *, const char *, const char *) { return 0; }
int16_t closeDriver(void *instance) {
  delete static_cast<Instance *>(instance);
  return 0;
}
int16_t anySlot(void *) { return 0; }

struct Table {
  DriverOp slots[GDSF_SLOT_COUNT];
  Table() {
    GdsfFillSlots(slots, GDSF_SLOT_COUNT, anySlot);
    GdsfSetSlot<GDSF_SLOT_BEGIN_PIC>(slots, named);
    GdsfSetSlot<GDSF_SLOT_BEGIN_PIC_BODY>(slots, none);
    GdsfSetSlot<GDSF_SLOT_END_PIC>(slots, none);
    GdsfSetSlot<GDSF_SLOT_VDC_TYPE>(slots, vdcType);
    GdsfSetSlot<GDSF_SLOT_SCALING_MODE>(slots, scaling);
    GdsfSetSlot<GDSF_SLOT_VDC_EXTENT>(slots, extent);
    GdsfSetSlot<GDSF_SLOT_BACKGROUND_COLOR>(slots, colour);
    GdsfSetSlot<GDSF_SLOT_CELL_ARRAY>(slots, cellArray);
    GdsfSetSlot<GDSF_SLOT_BEGIN_CELL_ARRAY>(slots, beginCellArray);
    GdsfSetSlot<GDSF_SLOT_END_CELL_ARRAY>(slots, none);
    GdsfSetSlot<GDSF_SLOT_COLOR_TABLE>(slots, colourTable);
    GdsfSetSlot<GDSF_SLOT_ERROR_INQUIRY>(slots, errorInquiry);
    GdsfSetSlot<GDSF_SLOT_ESCAPE>(slots, none);
    GdsfSetSlot<GDSF_SLOT_OPEN_DEVICE>(slots, openDevice);
    GdsfSetSlot<GDSF_SLOT_ACTIVATE_DEVICE>(slots, named);
    GdsfSetSlot<GDSF_SLOT_DEACTIVATE_DEVICE>(slots, none);
    GdsfSetSlot<GDSF_SLOT_CLOSE_DEVICE>(slots, none);
    GdsfSetSlot<GDSF_SLOT_CLOSE_GDSF>(slots, closeDriver);
    GdsfSetSlot<GDSF_SLOT_VIEWPORT>(slots, rectangle);
    GdsfSetSlot<GDSF_SLOT_HOST_STRINGS>(slots, hostStrings);
  }
};

const Table kTable;

void *openCGI(intptr_t) {
  auto *instance = new Instance();
  instance->state = &instance->storage;
  return instance;
}
DriverOp *getAddresses(void *) { return const_cast<DriverOp *>(kTable.slots); }
// The instance is released by slot 308, which the filter calls before it
// unloads the driver.
int16_t unload(LoadedLibraryRecord *) { return 0; }

char dllName[IBGP4_PATH_SIZE];

FilterEntry kEntries[] = {
    {"C_OpenCGI", 1, 0, reinterpret_cast<void *>(openCGI)},
    {"C_GetGDSFAddr", 2, 0, reinterpret_cast<void *>(getAddresses)},
    {"UnLoadGDSF", 3, 0, reinterpret_cast<void *>(unload)},
    {"szDLLName", 4, 0, dllName},
    {nullptr, 0, 0, nullptr},
};

}  // namespace

NULL_DRIVER_API int NullDriverFaults(void) {
  const int found = faults;
  faults = 0;
  return found;
}

NULL_DRIVER_API int32_t NullDriverPicture(uint32_t *hash) {
  if (hash) *hash = pictureHash;
  return pictureRows;
}

NULL_DRIVER_API void fltLoadPointers(LoadedLibraryRecord *record) {
  if (!record) return;
  record->table = kEntries;
  record->entryCount = static_cast<int16_t>(sizeof kEntries / sizeof kEntries[0]);
}
