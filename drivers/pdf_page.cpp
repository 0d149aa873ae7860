// The TIFF module's part of a PDF: the page's image coded with Group 4 into
// a scratch file (a one-strip G4Tiff) as the rows arrive; at the end the PDF
// module, loaded meanwhile, lays the page out around the strip.
#include <unistd.h>

#include <new>

#include "g4_tiff.h"
#include "raster_writer.h"
#include "scratch_file.h"

namespace cgidrv {

class PdfPageCoder : public RasterWriter {
 public:
  PdfPageCoder(ByteSink &output, const Raster &raster, PdfLayout &layout)
      : output_(output), raster_(raster), layout_(layout) {}
  ~PdfPageCoder() override {
    if (scratch_ >= 0) ::close(scratch_);
  }

  int16_t begin() {
    if (raster_.width <= 0 || raster_.height <= 0) return kBadRequest;  // a page has a size
    scratch_ = openScratchFile();
    if (scratch_ < 0) return kWriteFailed;
    return coder_.open(scratch_, raster_);
  }
  int16_t row(const uint8_t *bits) override { return coder_.row(bits); }
  int16_t finish() override {
    const int16_t error = coder_.close();
    if (error != 0) return error;
    uint64_t offset = 0, size = 0;
    if (!G4Tiff::findStrip(scratch_, offset, size)) return kWriteFailed;
    const WritePdf write = layout_.writer();
    if (!write) return kBadRequest;  // this installation cannot write PDF
    return write(output_, raster_, scratch_, offset, size);
  }

 private:
  ByteSink &output_;
  Raster raster_;
  PdfLayout &layout_;
  G4Tiff coder_;
  int scratch_ = -1;
};

}  // namespace cgidrv

// The TIFF module's entry for PDF pages (raster_writer.h).
extern "C" __attribute__((visibility("default"))) cgidrv::RasterWriter *cgidrv_start_pdf_page(
    cgidrv::ByteSink &output, const cgidrv::Raster &raster, cgidrv::PdfLayout &layout, int16_t *error) {
  try {
    auto writer = std::make_unique<cgidrv::PdfPageCoder>(output, raster, layout);
    *error = writer->begin();
    return *error == 0 ? writer.release() : nullptr;
  } catch (const std::bad_alloc &) {
    *error = cgidrv::kNoMemory;
  } catch (...) {
    *error = cgidrv::kWriteFailed;
  }
  return nullptr;
}
