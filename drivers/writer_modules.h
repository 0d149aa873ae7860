// Finding and loading the TIFF and PDF writer modules beside the driver.
#pragma once

#include "raster_writer.h"

namespace cgidrv {

// The entry of the named module (cgidrv-tiff.so) in the driver's own folder,
// loaded once for the process and kept; null when it cannot be loaded.
StartWriter writerModule(const char *file);

}  // namespace cgidrv
