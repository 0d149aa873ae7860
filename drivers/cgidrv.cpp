// cgidrv.flt: the reference CGI-style graphics driver. It renders one picture
// of one-bit cell arrays into a bilevel canvas and, when the device closes,
// writes the canvas as PNG or PBM (P4), or nowhere for the "null" format.
//
// The output goes first to a temporary file beside the target, which is
// renamed over the target only once it is complete; a failed or stopped
// picture leaves no file behind and an existing target untouched.
#include <fcntl.h>
#include <png.h>
#include <setjmp.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

#include <ibgp4/graphics.h>

#define DRIVER_API extern "C" __attribute__((visibility("default")))

namespace {

// Driver error codes, fetched by the filter through slot 300.
enum DriverError : int16_t {
  kBadRequest = 20,   // an argument the driver cannot use (format, size)
  kNoMemory = 300,    // the canvas cannot be allocated
  kCannotCreate = 303,  // the output file cannot be created
  kWriteFailed = 304, // writing or finishing the output file failed
  kEscape = 901,      // the host asked to stop before the picture was complete
};

enum class Format { Png, Pbm, Null };

constexpr int kSlotCount = GDSF_SLOT_COUNT;

struct State {
  LoadedLibraryRecord *library;  // first field: stored by the filter
  // Device
  bool open = false;
  Format format = Format::Null;
  std::string target;     // the output path
  std::string temporary;  // where the image is written before the rename
  int fd = -1;
  StatusRecord *status = nullptr;
  // Picture
  int16_t extent[4] = {0, 0, 0, 0};
  bool haveExtent = false;
  uint8_t colours[256][3];
  uint8_t background[3] = {255, 255, 255};
  int32_t announcedRows = 0;
  int32_t drawnRows = 0;
  // Canvas: width x height pixels, one bit each, 1 = black, rows of stride bytes.
  uint8_t *canvas = nullptr;
  int32_t width = 0, height = 0, stride = 0;
  // The one pending error (the first one wins until it is fetched).
  int16_t error = 0, detail = 0;
};

struct Instance {
  State *state;  // the instance handed out is the address of this pointer
  State storage;
};

State *of(void *instance) { return *static_cast<State **>(instance); }

void fail(State *s, int16_t code, int16_t detail = 0) {
  if (s->error == 0) {
    s->error = code;
    s->detail = detail;
  }
}

int16_t cell(const CoordCell &c) { return c.integer; }

bool isBlack(const uint8_t rgb[3]) { return 299 * rgb[0] + 587 * rgb[1] + 114 * rgb[2] < 128000; }

void removeTemporary(State *s) {
  if (s->fd >= 0) {
    close(s->fd);
    s->fd = -1;
  }
  if (!s->temporary.empty()) {
    unlink(s->temporary.c_str());
    s->temporary.clear();
  }
}

void freeCanvas(State *s) {
  std::free(s->canvas);
  s->canvas = nullptr;
  s->width = s->height = s->stride = 0;
}

bool endsWith(const std::string &text, const char *suffix) {
  size_t n = std::strlen(suffix);
  if (text.size() < n) return false;
  for (size_t i = 0; i < n; ++i)
    if (std::tolower(static_cast<unsigned char>(text[text.size() - n + i])) != suffix[i]) return false;
  return true;
}

// ---- Canvas ------------------------------------------------------------

bool allocateCanvas(State *s, int32_t width, int32_t height) {
  if (s->canvas) return true;
  if (width < 0 || height < 0) {
    fail(s, kBadRequest);
    return false;
  }
  int32_t stride = (width + 7) / 8;
  size_t bytes = static_cast<size_t>(stride) * static_cast<size_t>(height);
  uint8_t *canvas = static_cast<uint8_t *>(std::malloc(bytes ? bytes : 1));
  if (!canvas) {
    fail(s, kNoMemory);
    return false;
  }
  std::memset(canvas, isBlack(s->background) ? 0xFF : 0x00, bytes);
  if (isBlack(s->background) && (width & 7))
    for (int32_t y = 0; y < height; ++y)
      canvas[static_cast<size_t>(y) * stride + stride - 1] &= static_cast<uint8_t>(0xFF00 >> (width & 7));
  s->canvas = canvas;
  s->width = width;
  s->height = height;
  s->stride = stride;
  return true;
}

// The canvas covers the picture's extent; its top row lies at the extent's
// larger y, its left column at the smaller x.
int32_t canvasLeft(const State *s) { return s->haveExtent ? std::min(s->extent[0], s->extent[2]) : 0; }
int32_t canvasTop(const State *s) {
  return s->haveExtent ? std::max(s->extent[1], s->extent[3]) : s->height;
}

void setPixel(State *s, int32_t x, int32_t y, bool black) {
  uint8_t &byte = s->canvas[static_cast<size_t>(y) * s->stride + (x >> 3)];
  uint8_t bit = static_cast<uint8_t>(0x80 >> (x & 7));
  byte = black ? (byte | bit) : (byte & ~bit);
}

// Places a cell array of columns x rows one-bit cells (row spacing `spacing`)
// into the parallelogram P (first cell's corner), Q (opposite corner),
// R (end of the first row), nearest-neighbour, clipped to the canvas.
void placeCells(State *s, const CoordCell points[6], int32_t columns, int32_t rows, const uint8_t *data,
                int32_t spacing) {
  if (!s->canvas || columns <= 0 || rows <= 0 || !data) return;
  const int32_t left = canvasLeft(s), top = canvasTop(s);
  const int32_t px = cell(points[0]) - left, py = top - cell(points[1]);
  const int32_t qx = cell(points[2]) - left, qy = top - cell(points[3]);
  const int32_t rx = cell(points[4]) - left;
  (void)qx;
  const bool black0 = isBlack(s->colours[0]), black1 = isBlack(s->colours[1]);
  const int32_t spanX = rx - px, spanY = qy - py;  // canvas pixels covered, signed
  if (spanX == 0 || spanY == 0) return;

  // The usual case: one cell per pixel, rows going down, byte-aligned left edge.
  if (spanX == columns && spanY == rows && (px & 7) == 0 && px >= 0 && px + columns <= s->width &&
      py >= 0 && py + rows <= s->height && black1 != black0) {
    const int32_t bytes = (columns + 7) / 8;
    const uint8_t invert = black1 ? 0x00 : 0xFF;
    const uint8_t lastMask = static_cast<uint8_t>(0xFF00 >> (((columns - 1) & 7) + 1));
    for (int32_t r = 0; r < rows; ++r) {
      const uint8_t *from = data + static_cast<size_t>(r) * spacing;
      uint8_t *to = s->canvas + static_cast<size_t>(py + r) * s->stride + px / 8;
      if (invert == 0) {
        std::memcpy(to, from, bytes - 1);
      } else {
        for (int32_t i = 0; i < bytes - 1; ++i) to[i] = from[i] ^ invert;
      }
      to[bytes - 1] = static_cast<uint8_t>((to[bytes - 1] & ~lastMask) | ((from[bytes - 1] ^ invert) & lastMask));
    }
    return;
  }

  const int32_t x0 = std::max(0, std::min(px, rx)), x1 = std::min(s->width, std::max(px, rx));
  const int32_t y0 = std::max(0, std::min(py, qy)), y1 = std::min(s->height, std::max(py, qy));
  for (int32_t y = y0; y < y1; ++y) {
    int64_t r = (static_cast<int64_t>(y - py) * 2 + 1) * rows / (2 * spanY);
    if (spanY < 0) r = (static_cast<int64_t>(py - 1 - y) * 2 + 1) * rows / (-2 * spanY);
    if (r < 0 || r >= rows) continue;
    const uint8_t *row = data + static_cast<size_t>(r) * spacing;
    for (int32_t x = x0; x < x1; ++x) {
      int64_t c = (static_cast<int64_t>(x - px) * 2 + 1) * columns / (2 * spanX);
      if (spanX < 0) c = (static_cast<int64_t>(px - 1 - x) * 2 + 1) * columns / (-2 * spanX);
      if (c < 0 || c >= columns) continue;
      bool on = (row[c >> 3] >> (7 - (c & 7))) & 1;
      setPixel(s, x, y, on ? black1 : black0);
    }
  }
}

// ---- Output ------------------------------------------------------------

bool writeAll(int fd, const void *data, size_t size) {
  const uint8_t *bytes = static_cast<const uint8_t *>(data);
  while (size > 0) {
    ssize_t n = write(fd, bytes, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

bool writePbm(State *s) {
  char header[64];
  int n = std::snprintf(header, sizeof header, "P4\n%d %d\n", s->width, s->height);
  return writeAll(s->fd, header, static_cast<size_t>(n)) &&
         writeAll(s->fd, s->canvas, static_cast<size_t>(s->stride) * s->height);
}

struct PngSink {
  int fd;
  bool failed;
  jmp_buf escape;
};

void pngWrite(png_structp png, png_bytep data, png_size_t size) {
  auto *sink = static_cast<PngSink *>(png_get_io_ptr(png));
  if (!writeAll(sink->fd, data, size)) {
    sink->failed = true;
    png_error(png, "write failed");
  }
}

void pngFlush(png_structp) {}

void pngError(png_structp png, png_const_charp) {
  auto *sink = static_cast<PngSink *>(png_get_error_ptr(png));
  longjmp(sink->escape, 1);
}

void pngWarning(png_structp, png_const_charp) {}

// Bilevel PNG, 0 = black in PNG's grey scale, so the canvas is inverted on the way.
bool writePng(State *s) {
  if (s->width <= 0 || s->height <= 0) return false;  // PNG has no empty image
  PngSink sink{s->fd, false, {}};
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, &sink, pngError, pngWarning);
  if (!png) return false;
  png_infop info = png_create_info_struct(png);
  if (!info) {
    png_destroy_write_struct(&png, nullptr);
    return false;
  }
  if (setjmp(sink.escape)) {
    png_destroy_write_struct(&png, &info);
    return false;
  }
  png_set_write_fn(png, &sink, pngWrite, pngFlush);
  png_set_IHDR(png, info, static_cast<png_uint_32>(s->width), static_cast<png_uint_32>(s->height), 1,
               PNG_COLOR_TYPE_GRAY, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
               PNG_FILTER_TYPE_DEFAULT);
  png_set_filter(png, PNG_FILTER_TYPE_BASE, PNG_FILTER_NONE);
  png_write_info(png, info);
  png_set_invert_mono(png);
  for (int32_t y = 0; y < s->height; ++y)
    png_write_row(png, s->canvas + static_cast<size_t>(y) * s->stride);
  png_write_end(png, info);
  png_destroy_write_struct(&png, &info);
  return !sink.failed;
}

// Writes the finished canvas to the temporary file and renames it over the
// target. Any failure removes the temporary file and leaves the error pending.
void finishOutput(State *s) {
  if (s->format == Format::Null || s->fd < 0) return;
  if (!s->canvas && s->haveExtent)
    allocateCanvas(s, std::abs(s->extent[2] - s->extent[0]), std::abs(s->extent[3] - s->extent[1]));
  if (s->error != 0 || !s->canvas) {
    fail(s, kBadRequest);
    removeTemporary(s);
    return;
  }
  if (s->format == Format::Png && (s->width == 0 || s->height == 0)) {
    fail(s, kBadRequest);  // PNG has no empty image
    removeTemporary(s);
    return;
  }
  bool written = s->format == Format::Png ? writePng(s) : writePbm(s);
  written = (close(s->fd) == 0) && written;
  s->fd = -1;
  if (!written || rename(s->temporary.c_str(), s->target.c_str()) != 0) {
    fail(s, kWriteFailed);
    removeTemporary(s);
    return;
  }
  s->temporary.clear();
}

// Asks the host whether it wants to stop; the driver asks only when a picture
// was left incomplete, to tell a stopped import from damaged image data.
bool hostWantsStop(State *s) {
  if (!s->status || !s->status->statusProc) return false;
  int32_t percent = s->announcedRows > 0 ? static_cast<int32_t>(int64_t{s->drawnRows} * 100 / s->announcedRows) : 0;
  return s->status->statusProc(s->status->statusData, 0, 0, percent, 0, 0, nullptr) != 0;
}

std::atomic<unsigned> temporaryCounter{0};

bool createTemporary(State *s) {
  for (int attempt = 0; attempt < 100; ++attempt) {
    char suffix[48];
    std::snprintf(suffix, sizeof suffix, ".part%ld-%u", static_cast<long>(getpid()),
                  temporaryCounter.fetch_add(1));
    std::string name = s->target + suffix;
    int fd = open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd >= 0) {
      s->fd = fd;
      s->temporary = name;
      return true;
    }
    if (errno != EEXIST) return false;
  }
  return false;
}

void resetPicture(State *s) {
  freeCanvas(s);
  s->haveExtent = false;
  std::memset(s->extent, 0, sizeof s->extent);
  std::memset(s->colours, 0, sizeof s->colours);
  std::memset(s->colours[0], 255, 3);
  s->announcedRows = s->drawnRows = 0;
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
  if (s->canvas) return 0;  // the canvas is already laid out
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

int16_t beginCellArray(void *instance, const CoordCell points[6], const SmallCell dims[2],
                       const SmallCell *, int32_t, int32_t, const SmallCell *, int32_t) {
  State *s = of(instance);
  s->announcedRows = dims[1].integer;
  s->drawnRows = 0;
  if (s->haveExtent) {
    allocateCanvas(s, std::abs(s->extent[2] - s->extent[0]), std::abs(s->extent[3] - s->extent[1]));
  } else {
    // Without an extent the cell array itself lays out the picture.
    s->extent[0] = std::min(cell(points[0]), cell(points[4]));
    s->extent[2] = std::max(cell(points[0]), cell(points[4]));
    s->extent[1] = std::min(cell(points[1]), cell(points[3]));
    s->extent[3] = std::max(cell(points[1]), cell(points[3]));
    s->haveExtent = true;
    allocateCanvas(s, s->extent[2] - s->extent[0], s->extent[3] - s->extent[1]);
  }
  return 0;
}

int16_t cellArrayBand(void *instance, const CoordCell points[6], const SmallCell dims[2], const SmallCell *,
                      int32_t, const uint8_t *rows) {
  State *s = of(instance);
  const int32_t columns = dims[0].integer, count = dims[1].integer;
  const int32_t spacing = (((columns + 7) / 8) + 3) & ~3;
  placeCells(s, points, columns, count, rows, spacing);
  if (count > 0) s->drawnRows += count;
  return 0;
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

// name1: the output path; name2: "png", "pbm", "null", or empty to choose by
// the path's extension.
int16_t openDevice(void *instance, const char *name1, const char *name2, int32_t, intptr_t,
                   StatusRecord *status) {
  State *s = of(instance);
  if (s->open) return kBadRequest;
  std::string path = name1 ? name1 : "", kind = name2 ? name2 : "";
  for (char &c : kind) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (kind == "png") s->format = Format::Png;
  else if (kind == "pbm") s->format = Format::Pbm;
  else if (kind == "null") s->format = Format::Null;
  else if (kind.empty() && endsWith(path, ".png")) s->format = Format::Png;
  else if (kind.empty() && endsWith(path, ".pbm")) s->format = Format::Pbm;
  else return kBadRequest;
  s->target = path;
  s->status = status;
  if (s->format != Format::Null) {
    if (path.empty()) return kCannotCreate;
    if (!createTemporary(s)) return kCannotCreate;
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
  if (s->drawnRows < s->announcedRows && hostWantsStop(s)) {
    fail(s, kEscape);
    removeTemporary(s);
  } else {
    finishOutput(s);
  }
  freeCanvas(s);
  return 0;
}

int16_t closeDevice(void *instance) {
  State *s = of(instance);
  removeTemporary(s);  // a device closed without its first close step writes nothing
  freeCanvas(s);
  s->open = false;
  return 0;
}

int16_t closeDriver(void *instance) {
  State *s = of(instance);
  removeTemporary(s);
  freeCanvas(s);
  delete reinterpret_cast<Instance *>(instance);
  return 0;
}

int16_t hostStrings(void *, const char *, const char *, const char *) { return 0; }

template <typename F>
DriverOp op(F function) {
  return reinterpret_cast<DriverOp>(function);
}

struct Table {
  DriverOp slots[kSlotCount];
  Table() {
    for (DriverOp &slot : slots) slot = op(slotIgnored);
    slots[GDSF_SLOT_BEGIN_PIC] = op(beginPicture);
    slots[GDSF_SLOT_BEGIN_PIC_BODY] = op(beginPictureBody);
    slots[GDSF_SLOT_END_PIC] = op(endPicture);
    slots[GDSF_SLOT_VDC_TYPE] = op(slot29);
    slots[GDSF_SLOT_SCALING_MODE] = op(viewportMode);
    slots[GDSF_SLOT_VDC_EXTENT] = op(vdcExtent);
    slots[GDSF_SLOT_BACKGROUND_COLOR] = op(backgroundColour);
    slots[GDSF_SLOT_CELL_ARRAY] = op(cellArrayBand);
    slots[GDSF_SLOT_BEGIN_CELL_ARRAY] = op(beginCellArray);
    slots[GDSF_SLOT_END_CELL_ARRAY] = op(endCellArray);
    slots[GDSF_SLOT_COLOR_TABLE] = op(colourTable);
    slots[GDSF_SLOT_ERROR_INQUIRY] = op(errorQuery);
    slots[GDSF_SLOT_ESCAPE] = op(clearErrors);
    slots[GDSF_SLOT_OPEN_DEVICE] = op(openDevice);
    slots[GDSF_SLOT_ACTIVATE_DEVICE] = op(selectDevice);
    slots[GDSF_SLOT_DEACTIVATE_DEVICE] = op(closeDeviceStep);
    slots[GDSF_SLOT_CLOSE_DEVICE] = op(closeDevice);
    slots[GDSF_SLOT_CLOSE_GDSF] = op(closeDriver);
    slots[GDSF_SLOT_VIEWPORT] = op(viewport);
    slots[GDSF_SLOT_HOST_STRINGS] = op(hostStrings);
  }
};

const Table kTable;

}  // namespace

// ---- Entry points --------------------------------------------------------

namespace {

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

DRIVER_API void fltLoadPointers(LoadedLibraryRecord *record) {
  if (!record) return;
  record->table = kEntries;
  record->entryCount = static_cast<int16_t>(sizeof kEntries / sizeof kEntries[0]);
}
