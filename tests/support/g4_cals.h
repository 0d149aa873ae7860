// Writes CALS Type 1 files of any size for tests and benchmarks: the rows
// come from a function, are coded with libtiff's Group 4 encoder one at a
// time (into a one-strip TIFF in a scratch file), and the coded strip follows
// the 2048-byte header. Memory stays small whatever the size.
#pragma once

#include <tiffio.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "support/cals_file.h"

namespace ibgp4_test {

// Fills `bits` (ceil(width / 8) bytes, 1 = black) with row y.
using RowSource = std::function<void(int y, uint8_t *bits)>;

inline bool WriteG4Cals(const std::string &path, int width, int height, const RowSource &rows,
                        std::map<int, std::string> records = {}) {
  char size[64];
  std::snprintf(size, sizeof size, "rpelcnt: %06d,%06d", width, height);
  records.emplace(8, size);
  const std::string tiffPath = path + ".g4.tif";
  TIFF *tiff = TIFFOpen(tiffPath.c_str(), "w");
  if (!tiff) return false;
  TIFFSetField(tiff, TIFFTAG_IMAGEWIDTH, static_cast<uint32_t>(width));
  TIFFSetField(tiff, TIFFTAG_IMAGELENGTH, static_cast<uint32_t>(height));
  TIFFSetField(tiff, TIFFTAG_BITSPERSAMPLE, 1);
  TIFFSetField(tiff, TIFFTAG_SAMPLESPERPIXEL, 1);
  TIFFSetField(tiff, TIFFTAG_COMPRESSION, COMPRESSION_CCITTFAX4);
  TIFFSetField(tiff, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_MINISWHITE);
  TIFFSetField(tiff, TIFFTAG_FILLORDER, FILLORDER_MSB2LSB);
  TIFFSetField(tiff, TIFFTAG_ROWSPERSTRIP, static_cast<uint32_t>(height));
  TIFFWriteBufferSetup(tiff, nullptr, 64 * 1024);
  std::vector<uint8_t> bits((static_cast<size_t>(width) + 7) / 8);
  bool ok = true;
  for (int y = 0; y < height && ok; ++y) {
    std::fill(bits.begin(), bits.end(), 0);
    rows(y, bits.data());
    ok = TIFFWriteScanline(tiff, bits.data(), static_cast<uint32_t>(y), 0) == 1;
  }
  TIFFClose(tiff);
  // The coded strip, copied behind the header.
  tiff = ok ? TIFFOpen(tiffPath.c_str(), "r") : nullptr;
  uint64_t offset = 0, length = 0;
  if (tiff) {
    offset = TIFFGetStrileOffset(tiff, 0);
    length = TIFFGetStrileByteCount(tiff, 0);
    TIFFClose(tiff);
  }
  FILE *in = std::fopen(tiffPath.c_str(), "rb");
  FILE *out = std::fopen(path.c_str(), "wb");
  ok = ok && in && out && length > 0 && std::fseek(in, static_cast<long>(offset), SEEK_SET) == 0;
  const std::string header = CalsFile(records, "");
  ok = ok && std::fwrite(header.data(), 1, header.size(), out) == header.size();
  std::vector<char> chunk(64 * 1024);
  for (uint64_t left = length; ok && left > 0;) {
    const size_t want = left < chunk.size() ? static_cast<size_t>(left) : chunk.size();
    ok = std::fread(chunk.data(), 1, want, in) == want && std::fwrite(chunk.data(), 1, want, out) == want;
    left -= want;
  }
  if (in) std::fclose(in);
  if (out) ok = std::fclose(out) == 0 && ok;
  unlink(tiffPath.c_str());
  return ok;
}

}  // namespace ibgp4_test
