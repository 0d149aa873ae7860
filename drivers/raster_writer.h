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

// TIFF and PDF come from two modules beside the driver, loaded only when
// asked for: libtiff, qpdf and what they bring take longer to load than a PNG
// page takes to write. The TIFF module (cgidrv-tiff.so) writes TIFF and codes
// a PDF page's image; the PDF module (cgidrv-pdf.so) lays the coded page out.
// Their entries never throw.
using StartWriter = RasterWriter *(*)(ByteSink &output, const Raster &raster, int16_t *error);
constexpr const char *kTiffEntry = "cgidrv_start_tiff";

// Writes a one-page PDF around the Group 4 strip that lies in the file
// `scratch` at `offset`, `size` bytes long. 0 or an error.
using WritePdf = int16_t (*)(ByteSink &output, const Raster &raster, int scratch, uint64_t offset, uint64_t size);
constexpr const char *kPdfEntry = "cgidrv_write_pdf";

// How the page coder gets the PDF module once the page is coded (the driver
// loads it then); null when it cannot be loaded.
class PdfLayout {
 public:
  virtual WritePdf writer() = 0;

 protected:
  ~PdfLayout() = default;
};
using StartPageCoder = RasterWriter *(*)(ByteSink &output, const Raster &raster, PdfLayout &layout, int16_t *error);
constexpr const char *kPageCoderEntry = "cgidrv_start_pdf_page";

}  // namespace cgidrv
