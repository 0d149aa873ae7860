// One-bit Group 4 TIFF with the density in its resolution tags. libtiff
// seeks back to finish the file, so an output that cannot seek (a pipe, a
// terminal) gets a file built in a scratch file first and then copied.
#include <unistd.h>

#include <new>

#include "g4_tiff.h"
#include "raster_writer.h"
#include "scratch_file.h"

namespace cgidrv {

class TiffWriter : public RasterWriter {
 public:
  explicit TiffWriter(ByteSink &output) : output_(output) {}
  ~TiffWriter() override {
    if (scratch_ >= 0) ::close(scratch_);
  }

  int16_t begin(const Raster &raster) {
    if (!output_.flush()) return kWriteFailed;
    int fd = output_.fd();
    if (!output_.seekableAtStart()) {
      scratch_ = openScratchFile();
      if (scratch_ < 0) return kWriteFailed;
      fd = scratch_;
    }
    return tiff_.open(fd, raster);
  }
  int16_t row(const uint8_t *bits) override { return tiff_.row(bits); }
  int16_t finish() override {
    const int16_t error = tiff_.close();
    if (error != 0) return error;
    if (scratch_ < 0) {
      // libtiff leaves the offset after the header it rewrote last; a host's
      // descriptor is left at the end of what was written.
      lseek(output_.fd(), 0, SEEK_END);
      return 0;
    }
    return copyScratchFile(scratch_, output_) ? 0 : kWriteFailed;
  }

 private:
  ByteSink &output_;
  G4Tiff tiff_;
  int scratch_ = -1;
};

}  // namespace cgidrv

// The TIFF module's entry for TIFF files (raster_writer.h).
extern "C" __attribute__((visibility("default"))) cgidrv::RasterWriter *cgidrv_start_tiff(
    cgidrv::ByteSink &output, const cgidrv::Raster &raster, int16_t *error) {
  try {
    auto writer = std::make_unique<cgidrv::TiffWriter>(output);
    *error = writer->begin(raster);
    return *error == 0 ? writer.release() : nullptr;
  } catch (const std::bad_alloc &) {
    *error = cgidrv::kNoMemory;
  } catch (...) {
    *error = cgidrv::kWriteFailed;
  }
  return nullptr;
}
