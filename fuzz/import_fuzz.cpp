// A whole import through ImportFile, of a GP4 file held in the host's memory
// block or served by the host's stream procedure (which may misbehave), drawn
// through a null graphics driver loaded in this process that reads every
// band it is given and checks it against the picture's extent. The run's
// result must not be 0 once an error was reported, must be 61 once the host
// confirmed a stop, and for a source that serves the file as it is, every row
// that the tests' reference decoder yields before it stops (images of up to
// 2^21 pixels) must have reached the driver, in order and unchanged.
//   byte 0   source: bit 0x40 procedure (low three bits: its quirk), else block
//   byte 1   the escape poll that the host answers with a stop (0: never)
//   byte 2   the quirk's extra amount
//   rest     the file
#include <dlfcn.h>

#include <ibgp4/ibgp4.h>

#include "fuzz/fuzz_support.h"
#include "gp4/reference_decoder.h"

namespace {

struct Host {
  int polls = 0;
  int stopAt = 0;
  bool stopped = false;  // a stop was asked for and confirmed
  long errors = 0;       // error reports (kind 3)
};

int32_t status(intptr_t data, int32_t kind, int32_t code, int32_t, int32_t, int32_t, intptr_t *) {
  auto *host = reinterpret_cast<Host *>(data);
  if (kind == STATUS_KIND_POLL) return code == 0 && ++host->polls == host->stopAt ? 1 : 0;
  if (kind == STATUS_KIND_QUESTION && code == FILTER_ERR_ESCAPE) {
    host->stopped = host->polls == host->stopAt;
    return host->stopped ? 1 : 0;
  }
  if (kind == STATUS_KIND_ERROR) ++host->errors;
  return 0;
}

int (*driverFaults)() = nullptr;
int32_t (*driverPicture)(uint32_t *hash) = nullptr;

template <typename F>
F symbol(void *library, const char *name) {
  void *address = dlsym(library, name);
  FUZZ_CHECK(address != nullptr);
  F function;
  std::memcpy(&function, &address, sizeof function);
  return function;
}

// The rows the reference decoder yields from the image data of the file,
// with the strips the image pass would use, and the same hash as the null
// driver's. False when the header is not drawn or the image is too large
// for the slow decoder.
bool expectedPicture(const std::vector<uint8_t> &file, int stopAt, int32_t *rows, uint32_t *hash) {
  fuzz::MemoryStream stream(file);
  FUZZ_CHECK(stream.get() != nullptr);
  CalsHeader header = {};
  if (ReadHeader(stream.get(), &header) != 0 || CheckHeader(&header) != 0) return false;
  const int width = header.pelsPerLine, lines = header.lineCount;
  if (static_cast<uint64_t>(width) * lines > (uint64_t{1} << 21)) return false;
  const int spacing = ((width + 7) / 8 + 3) / 4 * 4;
  const int64_t whole = int64_t{spacing} * lines;
  const int rowsPerStrip = static_cast<int>((whole < 32767 ? whole : 32767) / spacing);
  size_t position = CALS_HEADER_SIZE;
  const reference::Outcome outcome = reference::decode(
      width, lines, rowsPerStrip, 1, 100, 0,
      [&]() { return position < file.size() ? file[position++] : -1; },
      [&](int row) { return row == stopAt ? FILTER_ERR_ESCAPE : 0; });
  *rows = 0;
  *hash = 2166136261u;
  for (const reference::Strip &strip : outcome.strips) {
    *rows += strip.rows;
    for (uint8_t byte : strip.bytes) *hash = (*hash ^ byte) * 16777619u;
  }
  return true;
}

}  // namespace

// The driver is found along LD_LIBRARY_PATH, which names only the null
// driver's folder; keeping it loaded makes each import's load and unload cheap.
extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  setenv("LD_LIBRARY_PATH", IBGP4_NULL_DRIVER_DIR, 1);
  setenv("PATH", "/nonexistent", 1);
  static void *resident = dlopen(IBGP4_NULL_DRIVER_DIR "/cgidrv.flt", RTLD_NOW);
  FUZZ_CHECK(resident != nullptr);
  driverFaults = symbol<int (*)()>(resident, "NullDriverFaults");
  driverPicture = symbol<int32_t (*)(uint32_t *)>(resident, "NullDriverPicture");
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  fuzz::Input in(data, size);
  const uint8_t how = in.byte();
  Host host;
  host.stopAt = in.byte();
  const uint8_t extra = in.byte();
  const std::vector<uint8_t> file = in.rest();

  StatusRecord record = {};
  record.statusData = reinterpret_cast<intptr_t>(&host);
  record.statusProc = status;
  InterpretStructure interpret = {};
  interpret.statusRecord = &record;
  void *setup = xCreateSetup();
  FUZZ_CHECK(setup != nullptr);
  interpret.setupHandle = setup;

  int32_t result;
  const bool procedure = (how & 0x40) != 0;
  const uint8_t quirk = how & 7;
  if (procedure) {
    fuzz::HostSource source(file, quirk, extra);
    xEscapeSetup(setup, 81, 4, reinterpret_cast<void *>(&fuzz::HostSource::Proc), 0, 0);
    interpret.streamInstance = source.Instance();
    result = ImportFile(0, "", "", "", &interpret);
  } else {
    void *block = fuzz::FileBlock(file.data(), file.size());
    record.memoryBlock = block;
    result = ImportFile(0, "", "", "", &interpret);
    GlobalFree(block);
  }
  FUZZ_CHECK(result == 0 || result == 7 || result == -23 || result == 21 || result == 27 ||
             result == 61 || result == -1);
  FUZZ_CHECK(driverFaults() == 0);
  FUZZ_CHECK(host.errors == 0 || result != 0);
  FUZZ_CHECK(!host.stopped || result == FILTER_ERR_ESCAPE);

  // Rows lost: what the driver drew against what the data holds.
  const bool drawn = result == 0 || result == 21 || result == 61;
  int32_t rows = 0;
  uint32_t hash = 0;
  if (drawn && (!procedure || quirk == fuzz::HostSource::kPlain) &&
      expectedPicture(file, host.stopAt, &rows, &hash)) {
    uint32_t drawnHash = 0;
    FUZZ_CHECK(driverPicture(&drawnHash) == rows);
    FUZZ_CHECK(drawnHash == hash);
  }
  xDestroySetup(setup);
  return 0;
}
