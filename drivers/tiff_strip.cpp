// The TIFF module: a one-bit Group 4 TIFF written with libtiff, one strip
// holding the coded page that the driver appends as it is coded, the
// density in the resolution tags. libtiff seeks back to finish the file, so
// an output that cannot seek (a pipe, a terminal) gets the file built in a
// scratch file first and then copied.
#include <fcntl.h>
#include <tiffio.h>
#include <unistd.h>

#include <cstdarg>
#include <new>

#include "raster_writer.h"
#include "scratch_file.h"

namespace cgidrv {
namespace {

// libtiff's messages would go to the host's standard error; the driver
// reports through its error codes instead.
int quiet(TIFF *, void *, const char *, const char *, va_list) { return 1; }

bool describe(TIFF *tiff, const Raster &raster) {
  const auto width = static_cast<uint32_t>(raster.width), height = static_cast<uint32_t>(raster.height);
  const float dpi = static_cast<float>(raster.dpi);
  return TIFFSetField(tiff, TIFFTAG_IMAGEWIDTH, width) && TIFFSetField(tiff, TIFFTAG_IMAGELENGTH, height) &&
         TIFFSetField(tiff, TIFFTAG_BITSPERSAMPLE, 1) && TIFFSetField(tiff, TIFFTAG_SAMPLESPERPIXEL, 1) &&
         TIFFSetField(tiff, TIFFTAG_COMPRESSION, COMPRESSION_CCITTFAX4) &&
         TIFFSetField(tiff, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_MINISWHITE) &&
         TIFFSetField(tiff, TIFFTAG_FILLORDER, FILLORDER_MSB2LSB) &&
         TIFFSetField(tiff, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG) &&
         TIFFSetField(tiff, TIFFTAG_ROWSPERSTRIP, height) && TIFFSetField(tiff, TIFFTAG_XRESOLUTION, dpi) &&
         TIFFSetField(tiff, TIFFTAG_YRESOLUTION, dpi) &&
         TIFFSetField(tiff, TIFFTAG_RESOLUTIONUNIT, RESUNIT_INCH) &&
         TIFFSetField(tiff, TIFFTAG_SOFTWARE, "gp4 cgidrv.flt");
}

class TiffStrip : public CodedStrip {
 public:
  explicit TiffStrip(ByteSink &output) : output_(output) {}
  ~TiffStrip() override {
    if (tiff_) TIFFClose(tiff_);
    if (options_) TIFFOpenOptionsFree(options_);
    if (scratch_ >= 0) ::close(scratch_);
  }

  int16_t begin(const Raster &raster);
  bool append(const uint8_t *data, size_t size) override {
    // The data is not changed: libtiff takes it as writable all the same.
    void *bytes = const_cast<uint8_t *>(data);
    return TIFFWriteRawStrip(tiff_, 0, bytes, static_cast<tmsize_t>(size)) == static_cast<tmsize_t>(size);
  }
  int16_t finish() override;

 private:
  ByteSink &output_;
  TIFF *tiff_ = nullptr;
  TIFFOpenOptions *options_ = nullptr;
  int scratch_ = -1;
};

int16_t TiffStrip::begin(const Raster &raster) {
  if (raster.width <= 0 || raster.height <= 0) return kBadRequest;  // TIFF has no empty image
  if (!output_.flush()) return kWriteFailed;
  int fd = output_.fd();
  if (!output_.seekableAtStart()) {
    scratch_ = openScratchFile();
    if (scratch_ < 0) return kWriteFailed;
    fd = scratch_;
  }
  options_ = TIFFOpenOptionsAlloc();
  if (!options_) return kNoMemory;
  TIFFOpenOptionsSetErrorHandlerExtR(options_, quiet, nullptr);
  TIFFOpenOptionsSetWarningHandlerExtR(options_, quiet, nullptr);
  // libtiff closes the descriptor it was given, so it gets a copy.
  const int copy = fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (copy < 0) return kWriteFailed;
  tiff_ = TIFFFdOpenExt(copy, "cgidrv", "w", options_);
  if (!tiff_) {
    ::close(copy);
    return kWriteFailed;
  }
  return describe(tiff_, raster) ? 0 : kWriteFailed;
}

int16_t TiffStrip::finish() {
  const bool written = TIFFWriteDirectory(tiff_) == 1;
  TIFFClose(tiff_);  // flushes nothing more after the directory; it cannot fail visibly
  tiff_ = nullptr;
  if (!written) return kWriteFailed;
  if (scratch_ < 0) {
    // libtiff leaves the offset after the header it rewrote last; a host's
    // descriptor is left at the end of what was written.
    lseek(output_.fd(), 0, SEEK_END);
    return 0;
  }
  return copyScratchFile(scratch_, output_) ? 0 : kWriteFailed;
}

}  // namespace
}  // namespace cgidrv

// The TIFF module's entry (raster_writer.h).
extern "C" __attribute__((visibility("default"))) cgidrv::CodedStrip *cgidrv_start_tiff(
    cgidrv::ByteSink &output, const cgidrv::Raster &raster, int16_t *error) {
  try {
    auto strip = std::make_unique<cgidrv::TiffStrip>(output);
    *error = strip->begin(raster);
    return *error == 0 ? strip.release() : nullptr;
  } catch (const std::bad_alloc &) {
    *error = cgidrv::kNoMemory;
  } catch (...) {
    *error = cgidrv::kWriteFailed;
  }
  return nullptr;
}
