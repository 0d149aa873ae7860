// The formats the driver writes, each fed the picture's rows from the top
// down as the bands arrive, so that no format needs the whole image in memory.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include <ibgp4/graphics.h>

#include "byte_sink.h"

namespace cgidrv {

// Driver error codes, fetched by the filter through slot 300.
enum DriverError : int16_t {
  kBadRequest = GDSF_ERR_REQUEST,   // an argument the driver cannot use (format, size, order of bands)
  kNoMemory = GDSF_ERR_NO_MEMORY,   // a buffer cannot be allocated
  kCannotCreate = GDSF_ERR_CREATE,  // the output file cannot be created
  kWriteFailed = GDSF_ERR_WRITE,    // writing or finishing the output file failed
  kEscape = GDSF_ERR_ESCAPE,        // the host asked to stop before the picture was complete
};

struct Raster {
  int32_t width = 0, height = 0;
  uint32_t dpi = 200;
  int threads = 1;  // compression threads the writer may use
  uint64_t pdfBandBytes = 0;  // PDF: the most coded bytes in one image of the page; 0 for one image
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

// Group 4 TIFF and PDF: the page's Group 4 data, coded by the driver's own
// coder as the rows arrive (G4PageCoder), goes into a container that one of
// two modules beside the driver writes, loaded only when asked for: libtiff
// and libharu, with what they bring, take longer to load than a small page
// takes to write as PBM. Their entries never throw; their calls go through the objects and
// pointers they are given, so that a module needs no symbol of the driver.
std::unique_ptr<RasterWriter> startTiff(ByteSink &output, const Raster &raster, int16_t &error);
std::unique_ptr<RasterWriter> startPdf(ByteSink &output, const Raster &raster, int16_t &error);

// The TIFF module (cgidrv-tiff.so): a one-strip Group 4 TIFF with libtiff,
// its strip the coded data appended as it comes.
class CodedStrip {
 public:
  virtual ~CodedStrip() = default;
  // False once a write has failed.
  virtual bool append(const uint8_t *data, size_t size) = 0;
  // After the last piece: the directory, and whatever the file still needs. 0 or an error.
  virtual int16_t finish() = 0;
};
using StartTiff = CodedStrip *(*)(ByteSink &output, const Raster &raster, int16_t *error);
constexpr const char *kTiffEntry = "cgidrv_start_tiff";

// The PDF module (cgidrv-pdf.so): a one-page PDF laid out with libharu around
// the coded page, which lies in the file `scratch` in bands, each an image
// of its own drawn below the one before (G4PageCoder::Band); `fileId`, 16
// bytes that name the page, becomes the document's identifier. 0 or an error.
struct PdfBand {
  uint64_t offset, size;  // of its Group 4 data in the scratch file
  int32_t firstRow, rows;
};
constexpr size_t kPdfFileIdSize = 16;
constexpr size_t kPdfMaxBands = 4095;  // the images a page's resources can name
using WritePdf = int16_t (*)(ByteSink &output, const Raster &raster, int scratch, const PdfBand *bands,
                             size_t count, const uint8_t *fileId);
constexpr const char *kPdfEntry = "cgidrv_write_pdf";

}  // namespace cgidrv
