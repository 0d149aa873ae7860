// Where a format writer puts its bytes. The writers of the TIFF and PDF
// modules reach the driver's output only through this interface (its calls
// go through the object itself, so a module needs no symbol of the driver).
#pragma once

#include <cstddef>

namespace cgidrv {

class ByteSink {
 public:
  // Buffered writes; false once any write has failed.
  virtual bool write(const void *data, size_t size) = 0;
  virtual bool flush() = 0;
  // The descriptor, for a library that writes itself (after flush()).
  virtual int fd() const = 0;
  // Whether the descriptor is a regular file, not appending, that stands at
  // offset 0 (what libtiff needs).
  virtual bool seekableAtStart() const = 0;

 protected:
  ~ByteSink() = default;
};

}  // namespace cgidrv
