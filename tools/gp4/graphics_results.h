// The results of the graphics calls that the filter hands on to the host:
// the driver's error codes as the filter maps them (maperror), and the
// filter's own failure to get memory for the image strip.
#pragma once

#include <cstdint>

namespace gp4tool {

enum GraphicsResult : int32_t {
  kGraphicsNoStripMemory = -1,   // no memory for the image strip
  kGraphicsNoDriver = 9,         // driver code 302 with detail 269
  kGraphicsDeviceRefused = 12,   // driver codes 21 to 26
  kGraphicsPictureRefused = 13,  // driver codes 161 to 166
  kGraphicsOpenFailed = 14,      // driver code 302 with another detail
  kGraphicsCannotCreate = 15,    // driver code 303: the output cannot be created
  kGraphicsCannotWrite = 19,     // driver codes 304 and 305: writing or finishing the output failed
  kGraphicsDriverFailed = 23,    // driver code 301
  kGraphicsCellsRefused = 25,    // driver code 168
  kGraphicsUnknownError = 26,    // any other driver code
  kGraphicsBadRequest = 65,      // driver code 20: a format or picture size it cannot write
};

}  // namespace gp4tool
