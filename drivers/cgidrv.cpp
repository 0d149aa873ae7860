// cgidrv.flt: the reference CGI-style graphics driver. It draws one picture
// of one-bit cell arrays and writes it as PNG, PBM (P4), Group 4 TIFF or PDF,
// or nowhere for the "null" format.
//
// Nothing holds the whole image: the cell-array bands arrive from the top of
// the picture down, and each row goes to the format's writer as soon as a
// band has drawn it. Rows that no band drew are the background colour, so
// the file is complete and of the picture's size whatever arrives.
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include <ibgp4/graphics.h>

#include "device_name.h"
#include "output_file.h"
#include "raster_writer.h"

#define DRIVER_API extern "C" __attribute__((visibility("default")))

namespace cgidrv {
namespace {

constexpr int kSlotCount = GDSF_SLOT_COUNT;

struct State {
  LoadedLibraryRecord *library;  // first field: stored by the filter
  // Device
  bool open = false;
  DeviceOptions options;
  OutputFile output;
  StatusRecord *status = nullptr;
  // Picture
  int16_t extent[4] = {0, 0, 0, 0};
  bool haveExtent = false;
  uint8_t colours[256][3];
  uint8_t background[3] = {255, 255, 255};
  int32_t announcedRows = 0;
  int32_t drawnRows = 0;
  // Rows: the picture is width x height pixels; rows above nextRow are written.
  std::unique_ptr<RasterWriter> writer;
  bool started = false;  // the writer has been asked for (it may have failed)
  bool broken = false;   // a write failed: the output is dropped at the close
  int32_t width = 0, height = 0, nextRow = 0;
  std::vector<uint8_t> row;  // the row being assembled, 1 = black
  // The one pending error (the first one wins until it is fetched).
  int16_t error = 0, detail = 0;
};

struct Instance {
  State *state;  // the instance handed out is the address of this pointer
  State storage;
};
GDSF_CHECK_DRIVER_STATE(State)

State *of(void *instance) { return *static_cast<State **>(instance); }

void fail(State *s, int16_t code, int16_t detail = 0) {
  if (s->error == 0) {
    s->error = code;
    s->detail = detail;
  }
}

int16_t cell(const CoordCell &c) { return c.integer; }

bool isBlack(const uint8_t rgb[3]) { return 299 * rgb[0] + 587 * rgb[1] + 114 * rgb[2] < 128000; }

size_t rowBytes(const State *s) { return (static_cast<size_t>(s->width) + 7) / 8; }

// ---- Rows --------------------------------------------------------------

// The bits of the last byte that lie inside the row.
uint8_t lastByteMask(int32_t width) { return static_cast<uint8_t>(0xFF00 >> (((width - 1) & 7) + 1)); }

void fillRow(State *s, bool black) {
  if (s->row.empty()) return;
  std::memset(s->row.data(), black ? 0xFF : 0x00, s->row.size());
  s->row.back() &= lastByteMask(s->width);
}

// Sends the assembled row on; a failed write drops the output.
void emitRow(State *s) {
  if (s->broken || !s->writer) return;
  const int16_t error = s->writer->row(s->row.data());
  if (error != 0) {
    fail(s, error);
    s->broken = true;
  }
  ++s->nextRow;
}

void emitBackgroundRows(State *s, int32_t until) {
  until = std::min(until, s->height);
  if (s->nextRow >= until) return;
  fillRow(s, isBlack(s->background));
  while (s->nextRow < until && !s->broken) emitRow(s);
  s->nextRow = std::max(s->nextRow, until);
}

std::unique_ptr<RasterWriter> makeWriter(State *s, const Raster &raster, int16_t &error) {
  error = kBadRequest;
  switch (s->options.format) {
    case Format::Pbm: return startPbm(s->output, raster, error);
    case Format::Png: return startPng(s->output, raster, error);
    case Format::Tiff: return startTiff(s->output, raster, error);
    case Format::Pdf: return startPdf(s->output, raster, error);
    case Format::Null: break;
  }
  return nullptr;
}

int compressionThreads(const State *s) {
  if (s->options.threads > 0) return s->options.threads;
  const unsigned cores = std::thread::hardware_concurrency();
  return static_cast<int>(std::max(1u, std::min(4u, cores)));
}

// Lays the picture out and starts the format's writer, once per picture:
// its size is the extent (slot 58), or else the first cell array's corners.
void startPicture(State *s, int32_t width, int32_t height) {
  if (s->started) return;
  s->started = true;
  s->width = width;
  s->height = height;
  s->nextRow = 0;
  if (s->options.format == Format::Null || !s->output.isOpen()) return;
  s->row.assign(rowBytes(s), 0);
  Raster raster;
  raster.width = width;
  raster.height = height;
  raster.dpi = s->options.dpi;
  raster.threads = compressionThreads(s);
  raster.pdfBandBytes = s->options.pdfBandBytes;
  int16_t error = 0;
  s->writer = makeWriter(s, raster, error);
  if (!s->writer) {
    fail(s, error != 0 ? error : int16_t{kBadRequest});
    s->broken = true;
  }
}

void startFromExtent(State *s) {
  startPicture(s, std::abs(s->extent[2] - s->extent[0]), std::abs(s->extent[3] - s->extent[1]));
}

// ---- Bands -------------------------------------------------------------

struct Band {
  int32_t px, py, qy, rx;  // corners in picture pixels, rows counted from the top
  int32_t columns, rows, spacing;
  const uint8_t *data;
  bool black0, black1;  // what cells of 0 and of 1 are
};

bool cellBit(const uint8_t *row, int64_t c) { return (row[c >> 3] >> (7 - (c & 7))) & 1; }

// The cell row that covers picture row y, or -1.
int64_t cellRow(const Band &b, int32_t y) {
  const int32_t spanY = b.qy - b.py;
  int64_t r = spanY > 0 ? (static_cast<int64_t>(y - b.py) * 2 + 1) * b.rows / (2 * spanY)
                        : (static_cast<int64_t>(b.py - 1 - y) * 2 + 1) * b.rows / (-2 * spanY);
  return r >= 0 && r < b.rows ? r : -1;
}

// One cell per pixel from a byte boundary, inside the picture: whole bytes.
bool isAligned(const State *s, const Band &b) {
  return b.rx - b.px == b.columns && (b.px & 7) == 0 && b.px >= 0 && b.px + b.columns <= s->width &&
         b.black0 != b.black1;
}

void copyAligned(State *s, const Band &b, const uint8_t *cells) {
  const int32_t bytes = (b.columns + 7) / 8;
  const uint8_t invert = b.black1 ? 0x00 : 0xFF;
  uint8_t *to = s->row.data() + b.px / 8;
  for (int32_t i = 0; i < bytes - 1; ++i) to[i] = cells[i] ^ invert;
  const uint8_t mask = lastByteMask(b.columns);
  to[bytes - 1] = static_cast<uint8_t>((to[bytes - 1] & ~mask) | ((cells[bytes - 1] ^ invert) & mask));
}

// Nearest-neighbour placement of one cell row over the row's pixels.
void placeScaled(State *s, const Band &b, const uint8_t *cells) {
  const int32_t spanX = b.rx - b.px;
  const int32_t x0 = std::max(0, std::min(b.px, b.rx)), x1 = std::min(s->width, std::max(b.px, b.rx));
  for (int32_t x = x0; x < x1; ++x) {
    int64_t c = spanX > 0 ? (static_cast<int64_t>(x - b.px) * 2 + 1) * b.columns / (2 * spanX)
                          : (static_cast<int64_t>(b.px - 1 - x) * 2 + 1) * b.columns / (-2 * spanX);
    if (c < 0 || c >= b.columns) continue;
    const bool black = cellBit(cells, c) ? b.black1 : b.black0;
    uint8_t &byte = s->row[static_cast<size_t>(x >> 3)];
    const uint8_t bit = static_cast<uint8_t>(0x80 >> (x & 7));
    byte = black ? (byte | bit) : (byte & ~bit);
  }
}

// Draws the band's rows of the picture from the top down. Rows above those
// already written cannot be drawn any more: they are refused (error 20).
void drawBand(State *s, const Band &b) {
  if (b.rx == b.px || b.qy == b.py) return;
  const int32_t top = std::max(0, std::min(b.py, b.qy)), bottom = std::min(s->height, std::max(b.py, b.qy));
  if (top < s->nextRow && top < bottom) fail(s, kBadRequest);
  const bool aligned = isAligned(s, b);
  for (int32_t y = std::max(top, s->nextRow); y < bottom && !s->broken; ++y) {
    emitBackgroundRows(s, y);
    const int64_t r = cellRow(b, y);
    fillRow(s, isBlack(s->background));
    if (r >= 0) {
      const uint8_t *cells = b.data + static_cast<size_t>(r) * static_cast<size_t>(b.spacing);
      if (aligned) copyAligned(s, b, cells);
      else placeScaled(s, b, cells);
    }
    emitRow(s);
  }
}

// Places a cell array of columns x rows one-bit cells (row spacing `spacing`)
// into the parallelogram P (first cell's corner), Q (opposite corner),
// R (end of the first row), in picture pixels from the top-left corner.
void placeCells(State *s, const CoordCell points[6], int32_t columns, int32_t rows, const uint8_t *data,
                int32_t spacing) {
  if (!s->writer || s->broken || columns <= 0 || rows <= 0 || !data) return;
  const int32_t left = s->haveExtent ? std::min(s->extent[0], s->extent[2]) : 0;
  const int32_t top = s->haveExtent ? std::max(s->extent[1], s->extent[3]) : s->height;
  Band b;
  b.px = cell(points[0]) - left;
  b.py = top - cell(points[1]);
  b.qy = top - cell(points[3]);
  b.rx = cell(points[4]) - left;
  b.columns = columns;
  b.rows = rows;
  b.spacing = spacing;
  b.data = data;
  b.black0 = isBlack(s->colours[0]);
  b.black1 = isBlack(s->colours[1]);
  drawBand(s, b);
}

// ---- Device ------------------------------------------------------------

// Asks the host whether it wants to stop; the driver asks only when a picture
// was left incomplete, to tell a stopped import from damaged image data.
bool hostWantsStop(State *s) {
  if (!s->status || !s->status->statusProc) return false;
  int32_t percent = s->announcedRows > 0 ? static_cast<int32_t>(int64_t{s->drawnRows} * 100 / s->announcedRows) : 0;
  return s->status->statusProc(s->status->statusData, STATUS_KIND_POLL, 0, percent, 0, 0, nullptr) != 0;
}

void resetPicture(State *s) {
  s->writer.reset();
  s->started = s->broken = false;
  s->width = s->height = s->nextRow = 0;
  s->row.clear();
  s->row.shrink_to_fit();
  s->haveExtent = false;
  std::memset(s->extent, 0, sizeof s->extent);
  std::memset(s->colours, 0, sizeof s->colours);
  std::memset(s->colours[0], 255, 3);
  s->announcedRows = s->drawnRows = 0;
}

// Completes the picture: the rows no band drew, then the format's end. The
// output takes its name only when all of it was written.
void finishOutput(State *s) {
  if (s->options.format == Format::Null || !s->output.isOpen()) return;
  if (!s->started && !s->haveExtent) {
    fail(s, kBadRequest);  // nothing laid out a picture
    s->output.discard();
    return;
  }
  if (!s->started) startFromExtent(s);
  if (!s->broken) emitBackgroundRows(s, s->height);
  int16_t error = s->broken ? 0 : s->writer->finish();
  s->writer.reset();  // joins any compression threads
  if (s->broken || error != 0) {
    fail(s, error != 0 ? error : int16_t{kWriteFailed});
    s->output.discard();
    return;
  }
  if (!s->output.commit()) fail(s, kWriteFailed);
}

// Runs a slot's work; a failed allocation or a library's exception becomes
// the pending error instead of leaving the driver.
template <typename F>
int16_t guarded(State *s, F work) {
  try {
    work();
  } catch (const std::bad_alloc &) {
    fail(s, kNoMemory);
    s->broken = true;
  } catch (...) {
    fail(s, kWriteFailed);
    s->broken = true;
  }
  return 0;
}

// ---- Slots -------------------------------------------------------------

int16_t slotIgnored(void *) { return 0; }

int16_t beginPicture(void *instance, const char *) {
  State *s = of(instance);
  resetPicture(s);
  return 0;
}

int16_t beginPictureBody(void *) { return 0; }
int16_t endPicture(void *) { return 0; }
int16_t slot29(void *, int32_t) { return 0; }
int16_t vdcExtent(void *instance, const CoordCell rect[4]) {
  State *s = of(instance);
  if (s->started) return 0;  // the picture is already laid out
  for (int i = 0; i < 4; ++i) s->extent[i] = cell(rect[i]);
  s->haveExtent = true;
  return 0;
}
int16_t viewportMode(void *, int16_t, const double *) { return 0; }
int16_t viewport(void *, const CoordCell *) { return 0; }

int16_t backgroundColour(void *instance, const SmallCell colour[3]) {
  State *s = of(instance);
  for (int i = 0; i < 3; ++i) s->background[i] = colour[i].byte;
  return 0;
}

int16_t colourTable(void *instance, const SmallCell *start, int16_t count, const SmallCell *colours) {
  State *s = of(instance);
  int32_t first = start ? start->integer : 0;
  for (int32_t i = 0; i < count; ++i) {
    int32_t index = first + i;
    if (index < 0 || index > 255) continue;
    for (int k = 0; k < 3; ++k) s->colours[index][k] = colours[3 * i + k].byte;
  }
  return 0;
}

int16_t beginCellArray(void *instance, const CoordCell points[6], const SmallCell dims[2], const SmallCell *,
                       int32_t, int32_t, const SmallCell *, int32_t) {
  State *s = of(instance);
  s->announcedRows = dims[1].integer;
  s->drawnRows = 0;
  return guarded(s, [&] {
    if (!s->haveExtent) {
      // Without an extent the cell array itself lays out the picture.
      s->extent[0] = std::min(cell(points[0]), cell(points[4]));
      s->extent[2] = std::max(cell(points[0]), cell(points[4]));
      s->extent[1] = std::min(cell(points[1]), cell(points[3]));
      s->extent[3] = std::max(cell(points[1]), cell(points[3]));
      s->haveExtent = true;
    }
    startFromExtent(s);
  });
}

int16_t cellArrayBand(void *instance, const CoordCell points[6], const SmallCell dims[2], const SmallCell *,
                      int32_t, const uint8_t *rows) {
  State *s = of(instance);
  const int32_t columns = dims[0].integer, count = dims[1].integer;
  const int32_t spacing = (((columns + 7) / 8) + 3) & ~3;
  if (count > 0) s->drawnRows += count;
  return guarded(s, [&] { placeCells(s, points, columns, count, rows, spacing); });
}

int16_t endCellArray(void *) { return 0; }

int16_t errorQuery(void *instance, const int32_t *wanted, int32_t *delivered, int16_t record[2]) {
  State *s = of(instance);
  if (delivered) *delivered = 0;
  if (s->error == 0 || !wanted || *wanted < 1 || !record) return 0;
  record[0] = s->error;
  record[1] = s->detail;
  if (delivered) *delivered = 1;
  s->error = s->detail = 0;
  return 0;
}

int16_t clearErrors(void *instance) {
  State *s = of(instance);
  s->error = s->detail = 0;
  return 0;
}

// name1: the output path; name2: the format and its options (device_name.h).
int16_t openDevice(void *instance, const char *name1, const char *name2, int32_t, intptr_t,
                   StatusRecord *status) {
  State *s = of(instance);
  if (s->open) return kBadRequest;
  const std::string path = name1 ? name1 : "";
  if (!parseDeviceName(path, name2 ? name2 : "", s->options)) return kBadRequest;
  s->status = status;
  if (s->options.format != Format::Null) {
    int16_t result = 0;
    guarded(s, [&] { result = s->output.open(path, s->options.fd) == 0 ? 0 : kCannotCreate; });
    if (result != 0 || !s->output.isOpen()) {
      s->output.discard();
      return kCannotCreate;
    }
  }
  s->open = true;
  resetPicture(s);
  s->error = s->detail = 0;
  return 0;
}

int16_t selectDevice(void *, const char *) { return 0; }

int16_t closeDeviceStep(void *instance) {
  State *s = of(instance);
  if (!s->open) return 0;
  // A picture that the bands did not finish (a stopped import, damaged or
  // cut-short image data) never replaces an output unless the host asked
  // for it with partial=keep; a stop is never written.
  const bool incomplete = s->drawnRows < s->announcedRows;
  if (incomplete && hostWantsStop(s)) {
    fail(s, kEscape);
    s->writer.reset();
    s->output.discard();
  } else if (incomplete && !s->options.keepPartial) {
    s->writer.reset();
    s->output.discard();
  } else {
    guarded(s, [&] { finishOutput(s); });
    s->writer.reset();
    s->output.discard();  // after a failure above: nothing is left behind
  }
  resetPicture(s);
  return 0;
}

int16_t closeDevice(void *instance) {
  State *s = of(instance);
  resetPicture(s);
  s->output.discard();  // a device closed without its first close step writes nothing
  s->open = false;
  return 0;
}

int16_t closeDriver(void *instance) {
  State *s = of(instance);
  resetPicture(s);
  s->output.discard();
  delete reinterpret_cast<Instance *>(instance);
  return 0;
}

int16_t hostStrings(void *, const char *, const char *, const char *) { return 0; }

struct Table {
  DriverOp slots[kSlotCount];
  Table() {
    GdsfFillSlots(slots, kSlotCount, slotIgnored);
    GdsfSetSlot<GDSF_SLOT_BEGIN_PIC>(slots, beginPicture);
    GdsfSetSlot<GDSF_SLOT_BEGIN_PIC_BODY>(slots, beginPictureBody);
    GdsfSetSlot<GDSF_SLOT_END_PIC>(slots, endPicture);
    GdsfSetSlot<GDSF_SLOT_VDC_TYPE>(slots, slot29);
    GdsfSetSlot<GDSF_SLOT_SCALING_MODE>(slots, viewportMode);
    GdsfSetSlot<GDSF_SLOT_VDC_EXTENT>(slots, vdcExtent);
    GdsfSetSlot<GDSF_SLOT_BACKGROUND_COLOR>(slots, backgroundColour);
    GdsfSetSlot<GDSF_SLOT_CELL_ARRAY>(slots, cellArrayBand);
    GdsfSetSlot<GDSF_SLOT_BEGIN_CELL_ARRAY>(slots, beginCellArray);
    GdsfSetSlot<GDSF_SLOT_END_CELL_ARRAY>(slots, endCellArray);
    GdsfSetSlot<GDSF_SLOT_COLOR_TABLE>(slots, colourTable);
    GdsfSetSlot<GDSF_SLOT_ERROR_INQUIRY>(slots, errorQuery);
    GdsfSetSlot<GDSF_SLOT_ESCAPE>(slots, clearErrors);
    GdsfSetSlot<GDSF_SLOT_OPEN_DEVICE>(slots, openDevice);
    GdsfSetSlot<GDSF_SLOT_ACTIVATE_DEVICE>(slots, selectDevice);
    GdsfSetSlot<GDSF_SLOT_DEACTIVATE_DEVICE>(slots, closeDeviceStep);
    GdsfSetSlot<GDSF_SLOT_CLOSE_DEVICE>(slots, closeDevice);
    GdsfSetSlot<GDSF_SLOT_CLOSE_GDSF>(slots, closeDriver);
    GdsfSetSlot<GDSF_SLOT_VIEWPORT>(slots, viewport);
    GdsfSetSlot<GDSF_SLOT_HOST_STRINGS>(slots, hostStrings);
  }
};

const Table kTable;

// ---- Entry points --------------------------------------------------------

char dllName[IBGP4_PATH_SIZE];  // filled by the loader with the path loaded from

void *openCGI(intptr_t) {
  auto *instance = new (std::nothrow) Instance();
  if (!instance) return nullptr;
  instance->state = &instance->storage;
  instance->storage.library = nullptr;
  resetPicture(&instance->storage);
  return instance;  // its first member is the pointer to the state
}

DriverOp *getAddresses(void *) { return const_cast<DriverOp *>(kTable.slots); }

int16_t unload(LoadedLibraryRecord *) { return 0; }

FilterEntry kEntries[] = {
    {"C_OpenCGI", 1, 0, reinterpret_cast<void *>(openCGI)},
    {"C_GetGDSFAddr", 2, 0, reinterpret_cast<void *>(getAddresses)},
    {"UnLoadGDSF", 3, 0, reinterpret_cast<void *>(unload)},
    {"szDLLName", 4, 0, dllName},
    {nullptr, 0, 0, nullptr},
};

}  // namespace
}  // namespace cgidrv

DRIVER_API void fltLoadPointers(LoadedLibraryRecord *record) {
  if (!record) return;
  record->table = cgidrv::kEntries;
  record->entryCount = static_cast<int16_t>(sizeof cgidrv::kEntries / sizeof cgidrv::kEntries[0]);
}
