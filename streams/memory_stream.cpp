// Memory streams: the owner's movable block is the window. Writes and seeks
// past its capacity grow it by the owner's step and tell the owner where it
// now lives; a stream opened for writing leaves a 0xFF terminator behind its
// data when it is closed.
#include "internal.h"

#include <cstdio>
#include <cstring>

using namespace orxio;

namespace {

// Grows the block to newSize bytes and tells the owner where it now lives.
// Returns false, changing nothing, when the block cannot be grown.
bool growBlock(OrxStream *s, int64_t newSize) {
  if (newSize > kMaxBlockSize) return false;
  void *grown = GlobalReAlloc(s->buffer, static_cast<uint32_t>(newSize), 0);
  if (!grown) return false;
  s->buffer = grown;
  if (s->ownerPointer) *s->ownerPointer = GlobalLock(grown);
  s->bufferLast = static_cast<int32_t>(newSize - 1);
  s->dirty = 0;
  return true;
}

int32_t writeMemory(void *, OrxStream *s, const void *source, int32_t count) {
  if (count <= 0) return 0;
  if (!s->buffer) return -1;
  // A write that does not fit needs a growth during the call. After a
  // failure, or on a block that cannot grow, it is refused before any byte
  // is copied, so the stream is left as it was.
  const int64_t room = int64_t{s->bufferLast} - s->bufferPos + 1;
  if (count > room && (s->errorState == -1 || s->growBy <= 0)) return 0;
  // The block grows by whole steps until the bytes fit: grown once to the
  // size that step-by-step growth would reach, so that a position far past
  // the capacity costs one copy of the block, not one per step. If it cannot
  // grow, the bytes that fit are taken before the failure.
  int32_t take = count;
  int32_t result = count;
  if (count > room) {
    const int64_t capacity = int64_t{s->bufferLast} + 1;
    const int64_t steps = (count - room + s->growBy - 1) / s->growBy;
    if (!growBlock(s, capacity + steps * s->growBy)) {
      s->errorState = -1;
      take = room > 0 ? static_cast<int32_t>(room) : 0;
      result = -1;
    }
  }
  if (take > 0) {
    std::memcpy(lockBytes(s->buffer) + s->bufferPos, source, static_cast<size_t>(take));
    s->bufferPos += take;
    if (s->bufferEnd < s->bufferPos - 1) s->bufferEnd = s->bufferPos - 1;
    s->dirty = 1;
  }
  return result;
}

// From the end the position is placed freely, past the data too.
int32_t seekMemory(void *, OrxStream *s, int32_t offset, int32_t origin) {
  const WindowSeek seek = startWindowSeek(s, offset, origin, true);
  if (seek.done) return seek.result;
  const int64_t target = seek.target;
  // Origin 0 or 1 past the capacity grows the block to hold the position
  // plus a growth step. A block without a growth step cannot grow, which
  // fails like a failed growth.
  if (origin != SEEK_END && target > s->bufferLast &&
      (s->growBy <= 0 || !growBlock(s, target + s->growBy + 1))) {
    return -1;
  }
  s->bufferPos = static_cast<int32_t>(target);
  return static_cast<int32_t>(target);
}

// The block is always the whole window: there is nothing to load.
int32_t fillMemory(void *, OrxStream *) { return 0; }

// One growth step; a block without a growth step cannot grow, and there is
// nothing to do.
int32_t flushMemory(void *, OrxStream *s) {
  if (s->growBy <= 0) return 0;
  return growBlock(s, int64_t{s->bufferLast} + s->growBy + 1) ? 1 : -1;
}

// The owner keeps its block; a written block gets its terminator, placed
// through the stream's own procedures.
int32_t closeMemory(void *stream, OrxStream *s) {
  if (!isWritableMode(s->mode)) return 0;
  const unsigned char terminator = 0xFF;
  orxSeek(stream, 0, SEEK_END);
  return orxWrite(stream, &terminator, 1) < 1 ? -1 : 0;
}

}  // namespace

namespace orxio {

const Procedures kMemoryBlock = {readWindow, writeMemory, seekMemory, fillMemory, flushMemory, closeMemory};

}  // namespace orxio
