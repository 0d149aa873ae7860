// The formats the driver writes, each fed the picture's rows from the top
// down as the bands arrive, so that no format needs the whole image in memory.
#pragma once

#include <cstdint>
#include <memory>

#include "byte_sink.h"

namespace cgidrv {

// Driver error codes, fetched by the filter through slot 300.
enum DriverError : int16_t {
  kBadRequest = 20,     // an argument the driver cannot use (format, size, order of bands)
  kNoMemory = 300,      // a buffer cannot be allocated
  kCannotCreate = 303,  // the output file cannot be created
  kWriteFailed = 304,   // writing or finishing the output file failed
  kEscape = 901,        // the host asked to stop before the picture was complete
};

struct Raster {
  int32_t width = 0, height = 0;
  uint32_t dpi = 200;
  int threads = 1;  // compression threads the writer may use
};

class RasterWriter {
 public:
  virtual ~RasterWriter() = default;
  // The next row: width pixels, one bit each, 1 = black, the first pixel in
  // the top bit of the first byte, the bits past the width 0. 0 or an error.
  virtual int16_t row(const uint8_t *bits) = 0;
  // After the last row: whatever the format still needs. 0 or an error.
  virtual int16_t finish() = 0;
};

// A writer of the format with its header written, or null with `error` set.
std::unique_ptr<RasterWriter> startPbm(ByteSink &output, const Raster &raster, int16_t &error);
std::unique_ptr<RasterWriter> startPng(ByteSink &output, const Raster &raster, int16_t &error);

// TIFF and PDF are written by modules beside the driver (cgidrv-tiff.so,
// cgidrv-pdf.so), loaded only when asked for: libtiff and qpdf, with what
// they bring, take longer to load than a PNG takes to write. Each exports
// one function of this type under kWriterEntry; it never throws.
using StartWriter = RasterWriter *(*)(ByteSink &output, const Raster &raster, int16_t *error);
constexpr const char *kWriterEntry = "cgidrv_start_writer";

}  // namespace cgidrv
