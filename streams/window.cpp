// The window of file and memory streams: reading out of it, the first steps
// of a seek on it, lending it to the Group 4 decoder, and the windows of
// blocks the compound-document layer copies from a stream's block.
#include "control_block.h"
#include "internal.h"
#include "window_loan.h"

#include <cstdio>
#include <cstring>

using namespace orxio;

namespace {

// A block that reads a system file through a window.
bool onSystemFile(void *handle, const OrxStream *block) {
  const Kind source = sourceKindOf(handle);
  return onSystemFileKind(source) && block->file;
}

}  // namespace

namespace orxio {

int32_t readWindow(void *stream, OrxStream *s, void *destination, int32_t count) {
  if (count <= 0) return 0;
  unsigned char *out = static_cast<unsigned char *>(destination);
  int32_t copied = 0;
  for (;;) {
    const int32_t available = s->bufferEnd - s->bufferPos + 1;
    if (available > 0) {
      const int32_t take = available < count - copied ? available : count - copied;
      std::memcpy(out + copied, lockBytes(s->buffer) + s->bufferPos, static_cast<size_t>(take));
      s->bufferPos += take;
      copied += take;
    }
    if (copied == count) return count;
    // A memory stream's refill loads nothing: its data ends here.
    const int32_t loaded = FillOrxIOBuf(stream);
    if (loaded == 0) return copied;
    if (loaded < 0) {
      s->errorState = -1;
      return -1;
    }
  }
}

WindowSeek startWindowSeek(OrxStream *s, int32_t offset, int32_t origin, bool endKnown) {
  const int32_t position = s->bufferStart + s->bufferPos;
  if (origin == SEEK_CUR && offset == 0) return {true, position, position};
  if (origin != SEEK_SET && origin != SEEK_CUR && origin != SEEK_END) {
    s->errorState = -1;
    return {true, -1, 0};
  }
  int64_t target = offset;
  if (origin == SEEK_CUR) target += position;
  if (origin == SEEK_END) {
    if (!endKnown) return {false, 0, target};
    target += int64_t{s->bufferEnd} + 1;
  }
  const bool pastSize = origin != SEEK_END && target > s->size && !isWritableMode(s->mode);
  if (target < 0 || target > INT32_MAX || pastSize) {
    s->errorState = -1;
    return {true, -1, target};
  }
  if (origin != SEEK_END && target >= s->bufferStart && target <= int64_t{s->bufferStart} + s->bufferEnd) {
    s->bufferPos = static_cast<int32_t>(target - s->bufferStart);
    return {true, static_cast<int32_t>(target), target};
  }
  return {false, 0, target};
}

bool resetCopiedWindow(void *handle, bool now) {
  if (sourceKindOf(handle) == Kind::kMemoryBlock) return true;
  OrxStream *block = lockStream(handle);
  startEmptyWindow(block);
  block->dirty = 0;
  block->ownBuffer = 0;
  if (!onSystemFile(handle, block)) return true;
  block->buffer = nullptr;
  return !now || ensureOwnWindow(handle);
}

bool ensureOwnWindow(void *handle) {
  OrxStream *block = lockStream(handle);
  if (block->buffer || !onSystemFile(handle, block)) return true;
  void *buffer = GlobalAlloc(GMEM_ORX, ORX_BUFFER_SIZE);
  if (!buffer) return false;
  startEmptyWindow(block);
  block->dirty = 0;
  block->buffer = buffer;
  block->ownBuffer = 1;
  return true;
}

void freeOwnWindow(void *handle) {
  OrxStream *block = lockStream(handle);
  if (block->ownBuffer && block->buffer) GlobalFree(block->buffer);
  block->buffer = nullptr;
  block->ownBuffer = 0;
}

}  // namespace orxio

bool BorrowWindow(void *stream, const uint8_t **next, const uint8_t **end) {
  *next = *end = nullptr;
  if (!stream || !readsWindow(kindOf(stream))) return false;
  const OrxStream *s = lockStream(stream);
  if (!s->buffer || s->bufferPos < 0 || s->bufferPos > s->bufferEnd) return false;
  const uint8_t *bytes = static_cast<const uint8_t *>(GlobalLock(s->buffer));
  if (!bytes) return false;
  *next = bytes + s->bufferPos;
  *end = bytes + s->bufferEnd + 1;
  return true;
}

void ReturnWindow(void *stream, const uint8_t *next) {
  OrxStream *s = lockStream(stream);
  s->bufferPos = static_cast<int32_t>(next - lockBytes(s->buffer));
}
