// Finding and loading the TIFF and PDF modules beside the driver.
#pragma once

#include <cstring>

#include "raster_writer.h"

namespace cgidrv {

// The named entry of the named module (cgidrv-tiff.so) in the driver's own
// folder, loaded once for the process and kept; null when it cannot be had.
void *moduleEntry(const char *file, const char *entry);

template <typename Function>
Function moduleFunction(const char *file, const char *entry) {
  Function function = nullptr;
  void *address = moduleEntry(file, entry);
  std::memcpy(&function, &address, sizeof function);
  return function;
}

}  // namespace cgidrv
