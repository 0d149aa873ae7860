// The device names the driver is opened with: the output path, and the
// format with its options ("png;dpi=300;fd=4"). docs/gp4.md describes them.
#pragma once

#include <cstdint>
#include <string>

namespace cgidrv {

enum class Format { Png, Pbm, Tiff, Pdf, Null };

struct DeviceOptions {
  Format format = Format::Null;
  uint32_t dpi = 200;  // dots per inch written into the output
  int fd = -1;         // an open descriptor of the host's to write to, or -1
  int threads = 0;     // compression threads; 0 lets the driver choose
  // PDF: the most coded bytes in one image of the page; a larger page is
  // drawn as several, so that the PDF library holds one at a time.
  uint64_t pdfBandBytes = 2 * 1024 * 1024;
  bool keepPartial = false;  // write a picture that no band finished (partial=keep)
};

// Reads the second device name, choosing the format by the path's extension
// when the name gives none. False for a name the driver cannot use: an
// unknown format or option, or a value out of range.
bool parseDeviceName(const std::string &path, const std::string &name, DeviceOptions &options);

}  // namespace cgidrv
