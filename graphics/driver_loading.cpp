// Opening and closing the graphics driver: find and load its library, bind the
// driver's entry points, and unload it again when the driver allows.
#include <cstdio>
#include <cstring>

#include <ibgp4/platform.h>

#include "graphics.h"

namespace {

using OpenCGI = void *(*)(intptr_t);
using GetGDSFAddr = DriverOp *(*)(void *);
using UnLoad = int16_t (*)(LoadedLibraryRecord *);

template <typename F>
F entry(LoadedLibraryRecord *library, const char *name) {
  void *address = UnxGetProcAddr(library, name);
  F function = nullptr;
  static_assert(sizeof function == sizeof address, "entry addresses are code pointers");
  std::memcpy(&function, &address, sizeof function);
  return function;
}

void release(GraphicsDriver *driver) {
  void *block = driver;
  if_free(&block);
}

}  // namespace

// A driver library that lacks one of its three entry points, or whose open
// yields no instance or no operations table, cannot be driven: the open fails
// and a library loaded here is unloaded again. An instance opened without a
// table cannot be closed through slot 308, so the driver is told it is done
// with through UnLoadGDSF, whose answer decides the unload as in CloseGDSF.
extern "C" GraphicsDriver *OpenGDSF(LoadedLibraryRecord *library) {
  bool loadedHere = false;
  if (!library) {
    char name[IBGP4_PATH_SIZE] = IBGP4_DRIVER_FILE;
    if (!FindFilter(name, sizeof name)) {
      std::fprintf(stderr, "error: unable to find filter: %s\n", name);
      return nullptr;
    }
    library = UnxLoadSharedLib(name);
    if (!library) return nullptr;
    loadedHere = true;
  }

  auto open = entry<OpenCGI>(library, "C_OpenCGI");
  auto table = entry<GetGDSFAddr>(library, "C_GetGDSFAddr");
  auto unload = entry<UnLoad>(library, "UnLoadGDSF");
  auto *driver = static_cast<GraphicsDriver *>(memalloc(sizeof(GraphicsDriver)));
  bool mayUnload = true;
  if (driver && open && table && unload) {
    driver->library = library;
    driver->instance = open(0);
    GdsfDriverInstance *instance = static_cast<GdsfDriverInstance *>(driver->instance);
    if (instance && instance->state) {
      instance->state->library = library;
      driver->operations = table(driver->instance);
      if (driver->operations) return driver;
    }
    if (driver->instance) mayUnload = unload(library) == 0;
  }
  release(driver);
  if (loadedHere) {
    if (mayUnload) UnxFreeSharedLib(library);
    else gdsf::releaseKeepingLoaded(library);
  }
  return nullptr;
}

extern "C" int16_t CloseGDSF(GraphicsDriver *driver) {
  if (!driver) return 0;
  const int16_t result = gdsf::closeGdsf(driver);
  // The library record goes with the driver either way; a driver that asks
  // to stay loaded keeps only its library in the process.
  auto unload = entry<UnLoad>(driver->library, "UnLoadGDSF");
  if (!unload || unload(driver->library) == 0) UnxFreeSharedLib(driver->library);
  else gdsf::releaseKeepingLoaded(driver->library);
  release(driver);
  return result;
}
