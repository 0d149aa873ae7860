// A whole import through ImportFile, of a GP4 file held in the host's memory
// block or served by the host's stream procedure (which may misbehave), drawn
// through a null graphics driver loaded in this process that reads every
// band it is given and checks it against the picture's extent.
//   byte 0   source: bit 0x40 procedure (low three bits: its quirk), else block
//   byte 1   the escape poll that the host answers with a stop (0: never)
//   byte 2   the quirk's extra amount
//   rest     the file
#include <dlfcn.h>

#include <ibgp4/ibgp4.h>

#include "fuzz/fuzz_support.h"

namespace {

struct Host {
  int polls = 0;
  int stopAt = 0;
  long reports = 0;
};

int32_t status(intptr_t data, int32_t kind, int32_t, int32_t, int32_t, int32_t, intptr_t *) {
  auto *host = reinterpret_cast<Host *>(data);
  if (kind == STATUS_KIND_POLL) return ++host->polls == host->stopAt ? 1 : 0;
  ++host->reports;
  return 0;
}

int (*driverFaults)() = nullptr;

}  // namespace

// The driver is found along LD_LIBRARY_PATH, which names only the null
// driver's folder; keeping it loaded makes each import's load and unload cheap.
extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  setenv("LD_LIBRARY_PATH", IBGP4_NULL_DRIVER_DIR, 1);
  setenv("PATH", "/nonexistent", 1);
  static void *resident = dlopen(IBGP4_NULL_DRIVER_DIR "/cgidrv.flt", RTLD_NOW);
  FUZZ_CHECK(resident != nullptr);
  void *faults = dlsym(resident, "NullDriverFaults");
  FUZZ_CHECK(faults != nullptr);
  std::memcpy(&driverFaults, &faults, sizeof faults);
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
  if (how & 0x40) {
    fuzz::HostSource source(file, how & 7, extra);
    xEscapeSetup(setup, 81, 4, reinterpret_cast<void *>(&fuzz::HostSource::Proc), 0, 0);
    interpret.streamInstance = source.Instance();
    result = ImportFile(0, "", "", "", &interpret);
  } else {
    void *block = fuzz::FileBlock(file.data(), file.size());
    record.memoryBlock = block;
    result = ImportFile(0, "", "", "", &interpret);
    GlobalFree(block);
  }
  FUZZ_CHECK(result == 0 || result == 7 || result == -23 || result == 27 || result == 61 ||
             result == -1);
  FUZZ_CHECK(driverFaults() == 0);
  xDestroySetup(setup);
  return 0;
}
