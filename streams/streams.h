// Chief header of the stream I/O library: the OrxStream control block, the
// OrxSource descriptor and the OrxStreamProc protocol (public in
// <ibgp4/streams.h>), and the helpers the library's own files share.
#pragma once

#include <ibgp4/storage.h>
#include <ibgp4/streams.h>

#include "platform/platform.h"

namespace ibgp4 {
namespace streams {

// Index of the last byte of a file stream's window.
constexpr int32_t kWindowLast = ORX_BUFFER_SIZE - 1;

// Largest size a memory block may grow to: buffer indices are signed 32-bit.
constexpr int64_t kMaxBlockSize = INT32_MAX;

// The data address of a movable block, as GlobalLock gives it. Blocks never
// move and their header keeps the data address after its two 32-bit words
// (size, flags), so the transfer calls, which run once per byte for some
// callers, read it there. GlobalLock would also store the back-link byte that
// GlobalHandle reads; orxOpen locks each block it makes once, which sets it.
// GlobalUnlock does nothing, so nothing is unlocked, and no address is kept
// between calls.
struct BlockHeaderPrefix {
  uint32_t size;
  uint32_t flags;
  void *data;
};
inline void *blockData(void *handle) { return static_cast<BlockHeaderPrefix *>(handle)->data; }
inline OrxStream *lockStream(void *handle) { return static_cast<OrxStream *>(blockData(handle)); }
inline unsigned char *lockBytes(void *handle) { return static_cast<unsigned char *>(blockData(handle)); }

inline bool isProcedureStream(const OrxStream *s) { return s->proc != nullptr; }
inline bool isMemoryStream(const OrxStream *s) { return !s->proc && s->fillPos == -1; }
inline bool isFileStream(const OrxStream *s) { return !s->proc && s->fillPos != -1; }

// An empty window at offset 0 whose capacity ends at index `last`: nothing
// buffered, the next fill reads from the start.
inline void startEmptyWindow(OrxStream *s, int32_t last = kWindowLast) {
  s->bufferPos = 0;
  s->bufferEnd = -1;
  s->bufferLast = last;
  s->bufferStart = 0;
  s->fillPos = 0;
}

// Bits 0x1 (write) and 0x2 (update) allow positioning past the recorded size
// and make a memory stream append its terminator at close; mode -1 has both.
inline bool isWritableMode(int32_t mode) { return (mode & (ORX_MODE_WRITE | ORX_MODE_UPDATE)) != 0; }

// Length of a system file stream, leaving its position where it was; -1 when
// it cannot be positioned.
int32_t fileLength(FILE *file);

}  // namespace streams
}  // namespace ibgp4
