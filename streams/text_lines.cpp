// Text lines on a stream: reading a line whatever its ending (CR LF, CR or LF),
// writing a line with the stream's LineFormat, and detecting the ending that
// a text uses.
#include <ibgp4/platform.h>
#include <ibgp4/streams.h>

#include <cstdint>

#include "format_access.h"

namespace {

constexpr unsigned char kCR = 13;
constexpr unsigned char kLF = 10;

}  // namespace

extern "C" int32_t orxReadLine(void *stream, char *buffer, int32_t max) {
  if (!buffer) max = 0;
  if (max >= 1) buffer[0] = '\0';
  int32_t length = 0;
  int32_t last = 1;
  while (length < max && last > 0) {
    unsigned char byte = 0;
    last = orxRead(stream, &byte, 1);
    if (last <= 0) break;
    if (byte == kCR) {
      // CR LF and a lone CR both end the line; the byte after a lone CR stays
      // in the stream.
      unsigned char next = 0;
      last = orxRead(stream, &next, 1);
      if (last > 0 && next != kLF) orxSeek(stream, -1, SEEK_CUR);
      buffer[length] = '\0';
      break;
    }
    if (byte == kLF) {
      buffer[length] = '\0';
      break;
    }
    buffer[length] = static_cast<char>(byte);
    if (length + 1 < max) buffer[length + 1] = '\0';
    ++length;
  }
  return last > 0 ? length : -1;
}

extern "C" int32_t orxWriteLine(void *stream, const char *text, int32_t length) {
  const int32_t textResult = orxWrite(stream, text, length);
  static const unsigned char cr = kCR, lf = kLF;
  int32_t ending;
  switch (static_cast<int16_t>(orxio::formats::loadLineFormat(stream))) {
    case 1: ending = orxWrite(stream, &cr, 1); break;
    case 2: ending = orxWrite(stream, &lf, 1); break;
    default:
      ending = orxWrite(stream, &cr, 1);
      if (ending == 1) ending = orxWrite(stream, &lf, 1);
      break;
  }
  return ending == 1 ? textResult : ending;
}

extern "C" int32_t orxSetLineFormat(void *stream, uint16_t lineFormat) {
  OrxStream *block = static_cast<OrxStream *>(GlobalLock(stream));
  if (block) block->lineFormat = lineFormat;
  GlobalUnlock(stream);
  return 0;
}

extern "C" int32_t orxGetLineFormat(void *stream) {
  int32_t found = -1;
  for (;;) {
    unsigned char byte = 0;
    if (orxRead(stream, &byte, 1) <= 0) break;
    if (byte == kLF) {
      found = 2;
      break;
    }
    if (byte == kCR) {
      unsigned char next = 0;
      found = (orxRead(stream, &next, 1) > 0 && next == kLF) ? 0 : 1;
      break;
    }
  }
  orxSeek(stream, 0, SEEK_SET);
  return found;
}
