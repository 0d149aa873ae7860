// A one-strip Group 4 (T.6) TIFF written row by row with libtiff, into a
// descriptor that can seek. The TIFF writer sends it on as it is; the PDF
// writer takes its strip, the Group 4 coded page.
#pragma once

#include <tiffio.h>

#include <cstdint>
#include <string>
#include <vector>

#include "raster_writer.h"

namespace cgidrv {

class G4Tiff {
 public:
  G4Tiff() = default;
  G4Tiff(const G4Tiff &) = delete;
  G4Tiff &operator=(const G4Tiff &) = delete;
  ~G4Tiff();

  // Starts the file on a copy of fd (which stays the caller's). 0 or an error.
  int16_t open(int fd, const Raster &raster);
  int16_t row(const uint8_t *bits);
  // Writes the directory and closes the file. 0 or an error.
  int16_t close();

  // Where the coded strip of a closed file lies in it. False when the file
  // cannot be read back as a one-strip Group 4 TIFF.
  static bool findStrip(int fd, uint64_t &offset, uint64_t &size);

 private:
  TIFF *tiff_ = nullptr;
  TIFFOpenOptions *options_ = nullptr;
  std::vector<uint8_t> line_;  // libtiff takes a writable row
  uint32_t nextRow_ = 0;
};

}  // namespace cgidrv
