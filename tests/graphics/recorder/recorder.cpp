// A graphics driver for the tests, built as cgidrv.flt in a folder of its own.
// It appends one line per call, with the call's arguments, to the file named
// by IBGP4_RECORDER_LOG, and fails the calls named in IBGP4_RECORDER_FAIL:
//   "slot=code[/detail],..."  slots 303, 307 and 308 return the code; any
//                             other slot leaves it pending for slot 300
//   "slot+=code[/detail]"     slots 303, 307 and 308 too succeed and leave
//                             the code pending
//   "unload=N"                UnLoadGDSF returns N
//   "table=0"                 C_GetGDSFAddr returns no table
//   "open=0"                  C_OpenCGI returns no instance
//   "state=0"                 C_OpenCGI returns an instance without a state
//   "hide=NAME"               the entry NAME is left out of the entry table
// UnLoadGDSF releases an instance that was opened but never closed (slot 308).
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

#include <ibgp4/graphics.h>

namespace {

// Valid slots are 0 to 319, which covers 316, the highest one with a function of its own here.
// Numbers outside the range in the failure list are ignored.
constexpr int kSlots = 320;

struct Failure {
  int16_t code = 0, detail = 0;
  bool pending = false;  // 303, 307, 308: succeed and leave the code pending
};

// The library pointer has to stay the first field, because the filter stores it by going through
// the instance to the start of this state.
struct State {
  LoadedLibraryRecord *library;  // stored by the filter
  Failure failures[kSlots];
  int16_t unloadResult = 0;
  bool noTable = false;
  // A pending code of 0 means that no error is waiting. There is room for one error, not for a
  // queue.
  int16_t pending = 0, pendingDetail = 0;
};

struct Instance {
  State *state;
  State storage;
};
GDSF_CHECK_DRIVER_STATE(State)

std::string failureList() {
  const char *list = std::getenv("IBGP4_RECORDER_FAIL");
  return list ? list : "";
}

// Each item of the failure list in turn: name=value.
template <typename F>
void eachItem(F f) {
  std::string list = failureList();
  size_t start = 0;
  while (start < list.size()) {
    // For "5=161,6=20" the comma is at 5, so the first item is "5=161" and the next starts at 6.
    // No comma follows, so the end becomes 10, the list's length, and the start of 11 ends the
    // loop.
    size_t end = list.find(',', start);
    if (end == std::string::npos) end = list.size();
    std::string item = list.substr(start, end - start);
    size_t eq = item.find('=');
    // An item without an equals sign is skipped, and so are empty items.
    if (eq != std::string::npos) f(item.substr(0, eq), item.substr(eq + 1));
    start = end + 1;
  }
}

void log(const char *format, ...) __attribute__((format(printf, 1, 2)));
void log(const char *format, ...) {
  const char *path = std::getenv("IBGP4_RECORDER_LOG");
  if (!path) return;
  // The file is opened for appending and closed again on each call, so a test can read the lines
  // so far while the driver is still open. A missing variable or a file that cannot be opened
  // drops the line silently.
  FILE *file = std::fopen(path, "a");
  if (!file) return;
  va_list args;
  va_start(args, format);
  std::vfprintf(file, format, args);
  va_end(args);
  std::fputc('\n', file);
  std::fclose(file);
}

State *of(void *instance) { return *static_cast<State **>(instance); }

// The last instance opened and not yet closed.
void *unclosed = nullptr;

// The slot's configured failure: left pending for the error query.
int16_t after(void *instance, int slot) {
  State *s = of(instance);
  const Failure &f = s->failures[slot];
  // The first error stays until slot 300 fetches it. If slot 5 leaves 161 and slot 6 then fails
  // with 20 before a query, the 20 is lost. The slot itself still returns 0, so a caller learns of
  // the failure through the query alone.
  if (f.code != 0 && s->pending == 0) {
    s->pending = f.code;
    s->pendingDetail = f.detail;
  }
  return 0;
}

// The slot's configured failure as its result, or left pending.
int16_t result(void *instance, int slot) {
  const Failure &f = of(instance)->failures[slot];
  return f.pending ? after(instance, slot) : f.code;
}

// Passing null to %s is undefined, so a null string is logged as a fixed text.
const char *text(const char *s) { return s ? s : "(null)"; }

std::string points(const CoordCell p[6]) {
  char buffer[96];
  std::snprintf(buffer, sizeof buffer, "%d,%d %d,%d %d,%d", p[0].integer, p[1].integer, p[2].integer,
                p[3].integer, p[4].integer, p[5].integer);
  return buffer;
}

// FNV-1a over the packed bytes of each row (the row spacing is skipped).
uint32_t rowsHash(const uint8_t *data, int32_t columns, int32_t rows) {
  // Columns are single bits, packed into whole bytes, and rows start at multiples of four bytes: 9
  // columns take 2 bytes with a spacing of 4, and 33 take 5 with a spacing of 8.
  const int32_t packed = (columns + 7) / 8, spacing = (packed + 3) & ~3;
  uint32_t hash = 2166136261u;
  for (int32_t r = 0; r < rows; ++r)
    for (int32_t i = 0; i < packed; ++i) hash = (hash ^ data[r * spacing + i]) * 16777619u;
  return hash;
}

int16_t picture(void *instance, const char *name) {
  log("5 %s", text(name));
  return after(instance, 5);
}
int16_t pictureBody(void *instance) {
  log("6");
  return after(instance, 6);
}
int16_t endPicture(void *instance) {
  log("7");
  return after(instance, 7);
}
int16_t slot29(void *instance, int32_t value) {
  log("29 %d", value);
  return after(instance, 29);
}
int16_t viewportMode(void *instance, int16_t code, const double *real) {
  // The real value may be null, in which case -999 is logged in its place.
  log("51 %d %g", code, real ? *real : -999.0);
  return after(instance, 51);
}
int16_t extent(void *instance, const CoordCell r[4]) {
  log("58 %d %d %d %d", r[0].integer, r[1].integer, r[2].integer, r[3].integer);
  return after(instance, 58);
}
int16_t background(void *instance, const SmallCell c[3]) {
  log("59 %d %d %d", c[0].byte, c[1].byte, c[2].byte);
  return after(instance, 59);
}
int16_t band(void *instance, const CoordCell p[6], const SmallCell dims[2], const SmallCell *precision,
             int32_t mode, const uint8_t *rows) {
  // The rows are logged as a hash, which reads dims[1] rows of dims[0] one-bit columns, so the
  // data must be at least that large.
  log("107 %s %dx%d %d %d %08x", points(p).c_str(), dims[0].integer, dims[1].integer, precision->integer,
      mode, rowsHash(rows, dims[0].integer, dims[1].integer));
  return after(instance, 107);
}
int16_t announce(void *instance, const CoordCell p[6], const SmallCell dims[2], const SmallCell *precision,
                 int32_t a, int32_t b, const SmallCell *c, int32_t d) {
  log("143 %s %dx%d %d %d %d %d %d", points(p).c_str(), dims[0].integer, dims[1].integer, precision->integer,
      a, b, c->integer, d);
  return after(instance, 143);
}
int16_t endCells(void *instance) {
  log("144");
  return after(instance, 144);
}
int16_t colours(void *instance, const SmallCell *start, int16_t count, const SmallCell *table) {
  char number[16];
  std::snprintf(number, sizeof number, "%d %d", start->integer, count);
  std::string line = std::string("181 ") + number;
  for (int i = 0; i < 3 * count; ++i) {
    std::snprintf(number, sizeof number, " %d", table[i].byte);
    line += number;
    // Byte 0 is the colour value already printed, so the check starts at 1. Each nonzero byte adds
    // one mark, which makes the logged line differ from the plain numbers.
    for (int k = 1; k < 4; ++k)
      if (table[i].bytes[k] != 0) line += "!";  // the other bytes must be zero
  }
  log("%s", line.c_str());
  return after(instance, 181);
}
int16_t errorQuery(void *instance, const int32_t *wanted, int32_t *delivered, int16_t record[2]) {
  State *s = of(instance);
  // An error is handed over and cleared only when the caller has room for at least one. Otherwise
  // it stays pending, and delivered and record keep what the caller put there.
  if (s->pending != 0 && *wanted >= 1) {
    record[0] = s->pending;
    record[1] = s->pendingDetail;
    *delivered = 1;
    log("300 %d %d/%d", *wanted, s->pending, s->pendingDetail);
    // Cleared after the log line, which still needs both values.
    s->pending = s->pendingDetail = 0;
  } else {
    log("300 %d none", *wanted);
  }
  return 0;
}
// Calling this slot does not clear a pending error; it can only leave one of its own.
int16_t slot301(void *instance) {
  log("301");
  return after(instance, 301);
}
int16_t openDevice(void *instance, const char *name1, const char *name2, int32_t zero, intptr_t parameter,
                   StatusRecord *status) {
  log("303 %s|%s|%d|%ld|%p", text(name1), text(name2), zero, static_cast<long>(parameter),
      static_cast<void *>(status));
  // The code is the return value and nothing is left pending, so a configured detail never reaches
  // the caller through this slot.
  return result(instance, 303);
}
int16_t slot305(void *instance, const char *name) {
  log("305 %s", text(name));
  return after(instance, 305);
}
int16_t slot306(void *instance) {
  log("306");
  return after(instance, 306);
}
int16_t slot307(void *instance) {
  log("307");
  return result(instance, 307);
}
int16_t slot308(void *instance) {
  log("308");
  // The code is read before the delete, because the failure table lives inside the instance.
  int16_t code = result(instance, 308);
  // The pointer is forgotten here so that unload does not delete the same instance a second time.
  if (unclosed == instance) unclosed = nullptr;
  delete reinterpret_cast<Instance *>(instance);
  return code;
}
int16_t viewport(void *instance, const CoordCell r[4]) {
  log("310 %d %d %d %d", r[0].integer, r[1].integer, r[2].integer, r[3].integer);
  return after(instance, 310);
}
int16_t hostStrings(void *instance, const char *a, const char *b, const char *c) {
  log("316 %s|%s|%s", text(a), text(b), text(c));
  return after(instance, 316);
}
// Fills the slots that have no function of their own, so an unexpected call shows up as an extra
// line in the exact lists the tests compare.
int16_t other(void *) {
  log("other");
  return 0;
}

struct Table {
  DriverOp slots[kSlots];
  Table() {
    GdsfFillSlots(slots, kSlots, other);
    GdsfSetSlot<GDSF_SLOT_BEGIN_PIC>(slots, picture);
    GdsfSetSlot<GDSF_SLOT_BEGIN_PIC_BODY>(slots, pictureBody);
    GdsfSetSlot<GDSF_SLOT_END_PIC>(slots, endPicture);
    GdsfSetSlot<GDSF_SLOT_VDC_TYPE>(slots, slot29);
    GdsfSetSlot<GDSF_SLOT_SCALING_MODE>(slots, viewportMode);
    GdsfSetSlot<GDSF_SLOT_VDC_EXTENT>(slots, extent);
    GdsfSetSlot<GDSF_SLOT_BACKGROUND_COLOR>(slots, background);
    GdsfSetSlot<GDSF_SLOT_CELL_ARRAY>(slots, band);
    GdsfSetSlot<GDSF_SLOT_BEGIN_CELL_ARRAY>(slots, announce);
    GdsfSetSlot<GDSF_SLOT_END_CELL_ARRAY>(slots, endCells);
    GdsfSetSlot<GDSF_SLOT_COLOR_TABLE>(slots, colours);
    GdsfSetSlot<GDSF_SLOT_ERROR_INQUIRY>(slots, errorQuery);
    GdsfSetSlot<GDSF_SLOT_ESCAPE>(slots, slot301);
    GdsfSetSlot<GDSF_SLOT_OPEN_DEVICE>(slots, openDevice);
    GdsfSetSlot<GDSF_SLOT_ACTIVATE_DEVICE>(slots, slot305);
    GdsfSetSlot<GDSF_SLOT_DEACTIVATE_DEVICE>(slots, slot306);
    GdsfSetSlot<GDSF_SLOT_CLOSE_DEVICE>(slots, slot307);
    GdsfSetSlot<GDSF_SLOT_CLOSE_GDSF>(slots, slot308);
    GdsfSetSlot<GDSF_SLOT_VIEWPORT>(slots, viewport);
    GdsfSetSlot<GDSF_SLOT_HOST_STRINGS>(slots, hostStrings);
  }
};
// Built by the library's static initialisation, so it is ready before the loader can call
// fltLoadPointers.
const Table kTable;

// True when the failure list holds name=value.
bool listed(const std::string &wanted, const std::string &value) {
  bool found = false;
  eachItem([&](const std::string &name, const std::string &v) { found |= name == wanted && v == value; });
  return found;
}

void *openCGI(intptr_t) {
  log("C_OpenCGI");
  if (listed("open", "0")) return nullptr;
  auto *instance = new (std::nothrow) Instance();
  if (!instance) return nullptr;
  instance->state = &instance->storage;
  State *s = instance->state;
  eachItem([s](const std::string &name, const std::string &value) {
    int code = std::atoi(value.c_str());
    int detail = 0;
    size_t slash = value.find('/');
    if (slash != std::string::npos) detail = std::atoi(value.c_str() + slash + 1);
    if (name == "unload") {
      s->unloadResult = static_cast<int16_t>(code);
    } else if (name == "table") {
      s->noTable = code == 0;
    } else if (!name.empty() && name.find_first_not_of("0123456789+") == std::string::npos) {
      int slot = std::atoi(name.c_str());
      const bool pending = name.back() == '+';
      if (slot >= 0 && slot < kSlots)
        s->failures[slot] = {static_cast<int16_t>(code), static_cast<int16_t>(detail), pending};
    }
  });
  if (listed("state", "0")) instance->state = nullptr;
  unclosed = instance;
  return instance;
}

DriverOp *addresses(void *instance) {
  log("C_GetGDSFAddr %s", of(instance)->library ? "library" : "no-library");
  // The cast only fits the return type. The table is a const object, so callers may read it but
  // must not write to it.
  return of(instance)->noTable ? nullptr : const_cast<DriverOp *>(kTable.slots);
}

int16_t unload(LoadedLibraryRecord *) {
  int16_t code = 0;
  // The failure list is read again because slot 308 may already have deleted the instance along
  // with its settings.
  eachItem([&code](const std::string &name, const std::string &value) {
    if (name == "unload") code = static_cast<int16_t>(std::atoi(value.c_str()));
  });
  log("UnLoadGDSF %d", code);
  // After a regular close this pointer is null and the delete does nothing. It frees an instance
  // only when slot 308 was not called, as when no operations table was given.
  delete static_cast<Instance *>(unclosed);
  unclosed = nullptr;
  return code;
}

// Writable and of full path size, because the loader copies the library's path into it through the
// szDLLName entry.
char dllName[IBGP4_PATH_SIZE];

// Static storage, since the record keeps pointing here after fltLoadPointers returns. Five places
// hold the four named entries and the closing one.
FilterEntry entries[5];

}  // namespace

extern "C" __attribute__((visibility("default"))) void fltLoadPointers(LoadedLibraryRecord *record) {
  const FilterEntry all[] = {
      {"C_OpenCGI", 1, 0, reinterpret_cast<void *>(openCGI)},
      {"C_GetGDSFAddr", 2, 0, reinterpret_cast<void *>(addresses)},
      {"UnLoadGDSF", 3, 0, reinterpret_cast<void *>(unload)},
      {"szDLLName", 4, 0, dllName},
  };
  std::string hidden;
  eachItem([&hidden](const std::string &name, const std::string &value) {
    if (name == "hide") hidden = value;
  });
  int16_t count = 0;
  // A hidden entry leaves no gap: hiding UnLoadGDSF moves szDLLName up to index 2, and the count
  // ends at 4 instead of 5. With no "hide" item the name is empty and matches none of them.
  for (const FilterEntry &entry : all)
    if (hidden != entry.name) entries[count++] = entry;
  // The closing entry is part of the count handed to the loader.
  entries[count++] = {nullptr, 0, 0, nullptr};
  record->table = entries;
  record->entryCount = count;
}

// The path the loader copied into the szDLLName entry, for the tests.
extern "C" __attribute__((visibility("default"))) const char *RecorderLoadedFrom(void) { return dllName; }
