// The helpers the stream library's own files share; other layers use the
// chief header streams.h.
#pragma once

#include <ibgp4/storage.h>
#include <ibgp4/streams.h>

#include "streams.h"

namespace orxio {

// Largest size a memory block may grow to: buffer indices are signed 32-bit.
constexpr int64_t kMaxBlockSize = INT32_MAX;

// The control block and the bytes of a movable block (blockData).
inline OrxStream *lockStream(void *handle) { return static_cast<OrxStream *>(blockData(handle)); }
inline unsigned char *lockBytes(void *handle) { return static_cast<unsigned char *>(blockData(handle)); }

// Bits 0x1 (write) and 0x2 (update) allow positioning past the recorded size
// and make a memory stream append its terminator at close; mode -1 has both.
inline bool isWritableMode(int32_t mode) { return (mode & (ORX_MODE_WRITE | ORX_MODE_UPDATE)) != 0; }

// Length of a system file stream, leaving its position where it was; -1 when
// it cannot be positioned.
int32_t fileLength(FILE *file);

// Copies bytes out of a window (a file stream's or a memory block) and
// refills it through FillOrxIOBuf when it is used up: the read procedure of
// file and memory streams (streams/window.cpp).
int32_t readWindow(void *stream, OrxStream *s, void *destination, int32_t count);

// The steps of a seek that file and memory streams share (streams/window.cpp).
// A tell, an unknown origin (refused, errorState -1: the window and the
// position stay), a target that is no valid offset (below 0, beyond 2^31 - 1,
// or past `size` on a stream that is not writable; errorState -1) and a target
// inside the window (bufferPos moves, no I/O) end the seek: `done`, with its
// result. Otherwise `target` is the new position from the start; from the
// end, a stream that does not know its end (`endKnown` false: a file) gets
// the offset back unchecked, for the system to place.
struct WindowSeek {
  bool done;
  int32_t result;
  int64_t target;
};
WindowSeek startWindowSeek(OrxStream *s, int32_t offset, int32_t origin, bool endKnown);

// The byte reader under the typed and record calls: orxRead, or readSource
// for the bytes beneath a block of the document layer.
using ByteRead = int32_t (*)(void *stream, void *destination, int32_t count);
// `count` values of `width` bytes (2, 4 or 8; `real4` for 4-byte reals) in the
// stream's DataFormat (streams/typed_values.cpp); the result of orxReadLong.
int32_t readValues(ByteRead read, void *stream, void *destination, int32_t count, int width, bool real4);
// Records of a struct format (streams/struct_format.cpp); orxReadStruct's result.
int32_t readRecords(ByteRead read, void *stream, const char *format, void *destination, uint32_t count);

}  // namespace orxio
