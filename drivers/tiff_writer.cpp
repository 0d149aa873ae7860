// One-bit Group 4 TIFF with the density in its resolution tags. libtiff
// seeks back to finish the file, so an output that cannot seek (a pipe, a
// terminal) gets a file built in a scratch file first and then copied.
#include <unistd.h>

#include "g4_tiff.h"
#include "raster_writer.h"

namespace cgidrv {
namespace {

class TiffWriter : public RasterWriter {
 public:
  explicit TiffWriter(OutputFile &output) : output_(output) {}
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
    if (error != 0 || scratch_ < 0) return error;
    return copyScratchFile(scratch_, output_) ? 0 : kWriteFailed;
  }

 private:
  OutputFile &output_;
  G4Tiff tiff_;
  int scratch_ = -1;
};

}  // namespace

std::unique_ptr<RasterWriter> startTiff(OutputFile &output, const Raster &raster, int16_t &error) {
  auto writer = std::make_unique<TiffWriter>(output);
  error = writer->begin(raster);
  if (error != 0) return nullptr;
  return writer;
}

}  // namespace cgidrv
