#include "g4_tiff.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdarg>
#include <cstring>

namespace cgidrv {
namespace {

// libtiff's messages would go to the host's standard error; the driver
// reports through its error codes instead.
int quiet(TIFF *, void *, const char *, const char *, va_list) { return 1; }

TIFFOpenOptions *quietOptions() {
  TIFFOpenOptions *options = TIFFOpenOptionsAlloc();
  if (!options) return nullptr;
  TIFFOpenOptionsSetErrorHandlerExtR(options, quiet, nullptr);
  TIFFOpenOptionsSetWarningHandlerExtR(options, quiet, nullptr);
  return options;
}

// libtiff closes the descriptor it was given, so it gets a copy.
TIFF *openCopy(int fd, const char *mode, TIFFOpenOptions *options) {
  const int copy = fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (copy < 0) return nullptr;
  TIFF *tiff = TIFFFdOpenExt(copy, "cgidrv", mode, options);
  if (!tiff) ::close(copy);
  return tiff;
}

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

}  // namespace

G4Tiff::~G4Tiff() {
  if (tiff_) TIFFClose(tiff_);
  if (options_) TIFFOpenOptionsFree(options_);
}

int16_t G4Tiff::open(int fd, const Raster &raster) {
  if (raster.width <= 0 || raster.height <= 0) return kBadRequest;  // TIFF has no empty image
  options_ = quietOptions();
  if (!options_) return kNoMemory;
  tiff_ = openCopy(fd, "w", options_);
  if (!tiff_) return kWriteFailed;
  if (!describe(tiff_, raster)) return kWriteFailed;
  // The coded strip goes out in 64 KiB pieces: by default libtiff's buffer
  // is the size of the whole uncoded strip, here the whole image.
  if (!TIFFWriteBufferSetup(tiff_, nullptr, 64 * 1024)) return kNoMemory;
  line_.assign((static_cast<size_t>(raster.width) + 7) / 8, 0);
  return 0;
}

int16_t G4Tiff::row(const uint8_t *bits) {
  std::memcpy(line_.data(), bits, line_.size());
  return TIFFWriteScanline(tiff_, line_.data(), nextRow_++, 0) == 1 ? 0 : kWriteFailed;
}

int16_t G4Tiff::close() {
  const bool written = TIFFWriteDirectory(tiff_) == 1;
  TIFFClose(tiff_);  // flushes nothing more after the directory; it cannot fail visibly
  tiff_ = nullptr;
  return written ? 0 : kWriteFailed;
}

bool G4Tiff::findStrip(int fd, uint64_t &offset, uint64_t &size) {
  // libtiff reads the header from where the descriptor stands.
  if (lseek(fd, 0, SEEK_SET) != 0) return false;
  TIFFOpenOptions *options = quietOptions();
  if (!options) return false;
  TIFF *tiff = openCopy(fd, "r", options);
  bool found = false;
  uint16_t compression = 0;
  if (tiff && TIFFGetField(tiff, TIFFTAG_COMPRESSION, &compression) && compression == COMPRESSION_CCITTFAX4 &&
      TIFFNumberOfStrips(tiff) == 1) {
    const uint64_t stripOffset = TIFFGetStrileOffset(tiff, 0), stripSize = TIFFGetStrileByteCount(tiff, 0);
    found = stripOffset > 0 && stripSize > 0;
    offset = stripOffset;
    size = stripSize;
  }
  if (tiff) TIFFClose(tiff);
  TIFFOpenOptionsFree(options);
  return found;
}

}  // namespace cgidrv
