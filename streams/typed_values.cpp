// Typed values on a stream: arrays of 16-, 32- and 64-bit values converted
// between the host's representation and the stream's DataFormat (byte order,
// and IEEE single or 16.16 fixed point for 4-byte reals), plus the two calls
// that place an integer into a byte array in a chosen byte order.
#include <ibgp4/platform.h>
#include <ibgp4/streams.h>

#include <cmath>
#include <cstdint>
#include <cstring>

#include "format_access.h"
#include "internal.h"

using namespace orxio;

namespace {

using orxio::formats::bigEndian;
using orxio::formats::fixedPoint;
using orxio::formats::loadDataFormat;

// The value of `width` bytes taken in the stream's byte order.
uint64_t loadOrdered(const unsigned char *bytes, int width, bool big) {
  uint64_t value = 0;
  for (int i = 0; i < width; ++i) {
    const unsigned char byte = bytes[big ? i : width - 1 - i];
    value = (value << 8) | byte;
  }
  return value;
}

// The `width` low bytes of `value` in the stream's byte order.
void storeOrdered(unsigned char *bytes, uint64_t value, int width, bool big) {
  for (int i = 0; i < width; ++i) {
    bytes[big ? width - 1 - i : i] = static_cast<unsigned char>(value & 0xFF);
    value >>= 8;
  }
}

// Host value of `width` bytes (2, 4 or 8) at `memory`, as an unsigned integer.
uint64_t loadNative(const unsigned char *memory, int width) {
  switch (width) {
    case 2: { uint16_t v; std::memcpy(&v, memory, 2); return v; }
    case 4: { uint32_t v; std::memcpy(&v, memory, 4); return v; }
    default: { uint64_t v; std::memcpy(&v, memory, 8); return v; }
  }
}

void storeNative(unsigned char *memory, uint64_t value, int width) {
  switch (width) {
    case 2: { const uint16_t v = static_cast<uint16_t>(value); std::memcpy(memory, &v, 2); break; }
    case 4: { const uint32_t v = static_cast<uint32_t>(value); std::memcpy(memory, &v, 4); break; }
    default: std::memcpy(memory, &value, 8); break;
  }
}

// One read of count * width bytes. A total beyond what a read's count can
// name is read in pieces of whole values, stopping at the first short piece,
// which ends the same way as the single read would; a negative count reads
// nothing and fails.
bool readAll(ByteRead read, void *stream, unsigned char *destination, int32_t count, int width) {
  int64_t remaining = int64_t{count} * width;
  if (remaining <= INT32_MAX) {
    if (remaining < INT32_MIN) return false;
    const int32_t asked = static_cast<int32_t>(remaining);
    return read(stream, destination, asked) == asked;
  }
  const int64_t piece = INT32_MAX / width * width;
  while (remaining > 0) {
    const int32_t asked = static_cast<int32_t>(remaining < piece ? remaining : piece);
    if (read(stream, destination, asked) != asked) return false;
    destination += asked;
    remaining -= asked;
  }
  return true;
}

// The 16.16 word of a single: the integer part truncated toward zero, of which
// only the low 16 bits are kept, times 65536, plus the fraction times 65536
// truncated toward zero. Computed without any out-of-range conversion: the
// fraction lies within (-65536, 65536) and the integer part is reduced
// modulo 65536 first. Infinities and NaNs have no 16.16 form and give 0.
uint32_t fixedWord(float value) {
  if (!std::isfinite(value)) return 0;
  const float whole = std::trunc(value);
  const float fraction = (value - whole) * 65536.0f;  // exact for a single
  const int32_t fractionBits = static_cast<int32_t>(fraction);
  const int32_t low = static_cast<int32_t>(std::fmod(static_cast<double>(whole), 65536.0));
  const uint32_t integerBits = static_cast<uint32_t>(low) & 0xFFFFu;
  return (integerBits << 16) + static_cast<uint32_t>(fractionBits);
}

int32_t writeValues(void *stream, const void *source, int32_t count, int width, bool real4) {
  uint16_t intFormat = 0, floatFormat = 0;
  loadDataFormat(stream, &intFormat, &floatFormat);
  const bool big = bigEndian(intFormat);
  const bool fixed = real4 && fixedPoint(floatFormat);
  const unsigned char *memory = static_cast<const unsigned char *>(source);
  for (int32_t i = 0; i < count; ++i) {
    const unsigned char *value = memory + static_cast<size_t>(i) * width;
    uint64_t bits;
    if (fixed) {
      float real;
      std::memcpy(&real, value, 4);
      bits = fixedWord(real);
    } else {
      bits = loadNative(value, width);
    }
    unsigned char bytes[8];
    storeOrdered(bytes, bits, width, big);
    const int32_t written = orxWrite(stream, bytes, width);
    if (written <= 0) return written;
  }
  return count;
}

}  // namespace

namespace orxio {

int32_t readValues(ByteRead read, void *stream, void *destination, int32_t count, int width, bool real4) {
  unsigned char *memory = static_cast<unsigned char *>(destination);
  if (!readAll(read, stream, memory, count, width)) return 0;
  uint16_t intFormat = 0, floatFormat = 0;
  loadDataFormat(stream, &intFormat, &floatFormat);
  const bool big = bigEndian(intFormat);
  for (int32_t i = 0; i < count; ++i) {
    unsigned char *value = memory + static_cast<size_t>(i) * width;
    storeNative(value, loadOrdered(value, width, big), width);
  }
  if (real4 && fixedPoint(floatFormat)) {
    for (int32_t i = 0; i < count; ++i) {
      unsigned char *value = memory + static_cast<size_t>(i) * 4;
      uint32_t word;
      std::memcpy(&word, value, 4);
      const int32_t fixed = static_cast<int32_t>(word);
      const float real = static_cast<float>(fixed / 65536.0);
      std::memcpy(value, &real, 4);
    }
  }
  return count;
}

}  // namespace orxio

extern "C" int32_t orxReadChar(void *stream, void *destination, int32_t count) {
  return orxRead(stream, destination, count);
}

extern "C" int32_t orxReadShort(void *stream, void *destination, int32_t count) {
  return readValues(orxRead, stream, destination, count, 2, false);
}

extern "C" int32_t orxReadLong(void *stream, void *destination, int32_t count) {
  return readValues(orxRead, stream, destination, count, 4, false);
}

extern "C" int32_t orxReadFloat(void *stream, void *destination, int32_t count) {
  return readValues(orxRead, stream, destination, count, 4, true);
}

extern "C" int32_t orxReadDouble(void *stream, void *destination, int32_t count) {
  return readValues(orxRead, stream, destination, count, 8, false);
}

extern "C" int32_t orxWriteChar(void *stream, const void *source, int32_t count) {
  return orxWrite(stream, source, count);
}

extern "C" int32_t orxWriteShort(void *stream, const void *source, int32_t count) {
  return writeValues(stream, source, count, 2, false);
}

extern "C" int32_t orxWriteLong(void *stream, const void *source, int32_t count) {
  return writeValues(stream, source, count, 4, false);
}

extern "C" int32_t orxWriteFloat(void *stream, const void *source, int32_t count) {
  return writeValues(stream, source, count, 4, true);
}

extern "C" int32_t orxWriteDouble(void *stream, const void *source, int32_t count) {
  return writeValues(stream, source, count, 8, false);
}

extern "C" int32_t orxSetDataFormat(void *stream, uint16_t intFormat, uint16_t floatFormat) {
  OrxStream *block = static_cast<OrxStream *>(GlobalLock(stream));
  if (block) {
    block->intFormat = intFormat;
    block->floatFormat = floatFormat;
  }
  GlobalUnlock(stream);
  return 0;
}

extern "C" int32_t orxGetDataFormat(void *stream, uint16_t *intFormat, uint16_t *floatFormat) {
  uint16_t intValue = 0, floatValue = 0;
  loadDataFormat(stream, &intValue, &floatValue);
  if (intFormat) *intFormat = intValue;
  if (floatFormat) *floatFormat = floatValue;
  return 0;
}

extern "C" void orxNativeToLE(uint8_t *destination, uint32_t value, int32_t count) {
  for (int32_t i = 0; i < count; ++i) {
    destination[i] = static_cast<uint8_t>(value & 0xFF);
    value >>= 8;
  }
}

extern "C" void orxNativeToBE(uint8_t *destination, uint32_t value, int32_t count) {
  for (int32_t i = count - 1; i >= 0; --i) {
    destination[i] = static_cast<uint8_t>(value & 0xFF);
    value >>= 8;
  }
}
