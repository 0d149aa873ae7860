// Reading the per-stream format settings (DataFormat, LineFormat) from the
// stream control block: each use locks the block and unlocks it again, and a
// null handle reads as the defaults.
#pragma once

#include <ibgp4/platform.h>
#include <ibgp4/streams.h>

#include <cstdint>

namespace orxio::formats {

inline void loadDataFormat(void *stream, uint16_t *intFormat, uint16_t *floatFormat) {
  const OrxStream *block = static_cast<const OrxStream *>(GlobalLock(stream));
  *intFormat = block ? block->intFormat : 0;
  *floatFormat = block ? block->floatFormat : 0;
  GlobalUnlock(stream);
}

inline uint16_t loadLineFormat(void *stream) {
  const OrxStream *block = static_cast<const OrxStream *>(GlobalLock(stream));
  const uint16_t lineFormat = block ? block->lineFormat : 0;
  GlobalUnlock(stream);
  return lineFormat;
}

// The settings are compared with 1 as signed 16-bit values; any other value
// selects the default.
inline bool bigEndian(uint16_t intFormat) { return static_cast<int16_t>(intFormat) == 1; }
inline bool fixedPoint(uint16_t floatFormat) { return static_cast<int16_t>(floatFormat) == 1; }

}  // namespace orxio::formats
