// Buffered transfer and positioning: each call hands the stream to the table
// of procedures of its kind (streams/procedures.h). The one thing done here
// is the read of a single byte already in a window, which readers of one
// byte at a time (text lines, the CALS header) make once per byte.
#include "internal.h"

using namespace orxio;

extern "C" int32_t FillOrxIOBuf(void *stream) {
  if (!stream) return -1;
  return proceduresOf(stream)->fill(stream, lockStream(stream));
}

extern "C" int32_t FlushOrxIO(void *stream) {
  if (!stream) return -1;
  return proceduresOf(stream)->flush(stream, lockStream(stream));
}

namespace {

// Everything but the byte that orxRead serves inline, kept out of line so
// that the inline case needs no stack frame.
__attribute__((noinline)) int32_t readThroughProcedures(void *stream, void *destination, int32_t count) {
  if (!stream) return 0;
  return proceduresOf(stream)->read(stream, lockStream(stream), destination, count);
}

}  // namespace

// The window's bounds are tested first: they are read for the copy anyway,
// and a byte-by-byte reader meets an empty window only once per refill.
extern "C" int32_t orxRead(void *stream, void *destination, int32_t count) {
  if (stream && count == 1) {
    OrxStream *s = lockStream(stream);
    if (s->bufferPos <= s->bufferEnd) {
      const ControlBlock *block = controlBlockOf(stream);
      if (block && readsWindow(block->kind)) {
        *static_cast<unsigned char *>(destination) = lockBytes(s->buffer)[s->bufferPos++];
        return 1;
      }
    }
  }
  return readThroughProcedures(stream, destination, count);
}

extern "C" int32_t orxWrite(void *stream, const void *source, int32_t count) {
  if (!stream) return 0;
  return proceduresOf(stream)->write(stream, lockStream(stream), source, count);
}

extern "C" int32_t orxSeek(void *stream, int32_t offset, int32_t origin) {
  if (!stream) return -1;
  return proceduresOf(stream)->seek(stream, lockStream(stream), offset, origin);
}
