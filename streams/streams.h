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

// GlobalUnlock does nothing, so the library only locks: a block's data
// address is taken afresh on every call and never kept between calls.
inline OrxStream *lockStream(void *handle) { return static_cast<OrxStream *>(GlobalLock(handle)); }
inline unsigned char *lockBytes(void *handle) { return static_cast<unsigned char *>(GlobalLock(handle)); }

inline bool isProcedureStream(const OrxStream *s) { return s->proc != nullptr; }
inline bool isMemoryStream(const OrxStream *s) { return !s->proc && s->fillPos == -1; }
inline bool isFileStream(const OrxStream *s) { return !s->proc && s->fillPos != -1; }

// Bits 0x1 (write) and 0x2 (update) allow positioning past the recorded size
// and make a memory stream append its terminator at close; mode -1 has both.
inline bool isWritableMode(int32_t mode) { return (mode & (ORX_MODE_WRITE | ORX_MODE_UPDATE)) != 0; }

// Length of a system file stream, leaving its position where it was; -1 when
// it cannot be positioned.
int32_t fileLength(FILE *file);

}  // namespace streams
}  // namespace ibgp4
