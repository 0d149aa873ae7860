// Buffered transfer and positioning. A file stream works through a window of
// 12,288 bytes on its file: transfers inside the window touch no file, a
// refill loads the next stretch and a write-back stores a changed window. A
// memory stream uses the owner's block as its window and grows it when a write
// or a seek passes its end. Procedure streams hand every request to their
// procedure, and compound-document blocks hand reads and seeks to that layer.
#include "streams/streams.h"

#include <cstdio>
#include <cstring>

using namespace ibgp4::streams;

namespace {

// Grows a memory stream's block to newSize bytes and tells the owner where it
// now lives. Returns false, changing nothing, when the block cannot be grown.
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

// A file stream whose write-back failed gives up the window's bytes (they are
// lost; errorState tells) and goes on where a whole write-back would have
// left it: the next refill reads just past the window, so the bytes it loads
// belong to the stream's position.
void dropWrittenWindow(OrxStream *s) {
  s->errorState = -1;
  s->dirty = 0;
  s->fillPos = s->bufferStart + s->bufferEnd + 1;
}

// An empty window at file offset `offset`: nothing buffered, the next refill
// reads there.
void emptyWindowAt(OrxStream *s, int32_t offset) {
  s->bufferStart = offset;
  s->fillPos = offset;
  s->bufferPos = 0;
  s->bufferEnd = -1;
  s->bufferLast = kWindowLast;
}

}  // namespace

namespace ibgp4 {
namespace streams {

int32_t fileLength(FILE *file) {
  const long here = std::ftell(file);
  const int32_t length = unxSeek(file, 0, SEEK_END);
  if (here >= 0) std::fseek(file, here, SEEK_SET);
  return length;
}

}  // namespace streams
}  // namespace ibgp4

extern "C" int32_t unxSeek(FILE *file, int32_t offset, int32_t origin) {
  if (!file) return -1;
  if (std::fseek(file, offset, origin) != 0) return -1;
  const long position = std::ftell(file);
  // Offsets are signed 32-bit; a position beyond that cannot be reported.
  if (position < 0 || position > INT32_MAX) return -1;
  return static_cast<int32_t>(position);
}

extern "C" int32_t FillOrxIOBuf(void *stream) {
  if (!stream) return -1;
  OrxStream *s = lockStream(stream);
  if (isMemoryStream(s)) return 0;
  if (isProcedureStream(s) || !s->file || !s->buffer) return -1;  // no window to load
  // Bytes that cannot be written back are lost: the refill still loads the
  // window, but reports the failure, so no caller takes it for success.
  const bool lostWrites = s->dirty && FlushOrxIO(stream) == -1;
  if (lostWrites) dropWrittenWindow(s);
  const int32_t from = s->fillPos;
  if (unxSeek(s->file, from, SEEK_SET) < 0) {
    s->errorState = -1;
    return -1;
  }
  // Offsets are signed 32-bit: nothing at or beyond 2^31 - 1 is loaded.
  const size_t wanted = from > INT32_MAX - ORX_BUFFER_SIZE ? static_cast<size_t>(INT32_MAX - from) : ORX_BUFFER_SIZE;
  // A short count is the end of the file only if the system reported no
  // error: reading a directory, or an I/O error, fails. The window may hold
  // part of a failed read, so it is emptied at the offset asked for.
  std::clearerr(s->file);
  const size_t n = std::fread(lockBytes(s->buffer), 1, wanted, s->file);
  if (std::ferror(s->file)) {
    s->errorState = -1;
    emptyWindowAt(s, from);
    return -1;
  }
  s->bufferStart = from;
  s->bufferPos = 0;
  s->bufferEnd = static_cast<int32_t>(n) - 1;
  s->bufferLast = kWindowLast;
  s->fillPos = from + static_cast<int32_t>(n);
  s->dirty = 0;  // the window now holds the file's own bytes
  return lostWrites ? -1 : static_cast<int32_t>(n);
}

extern "C" int32_t FlushOrxIO(void *stream) {
  if (!stream) return -1;
  OrxStream *s = lockStream(stream);
  if (isProcedureStream(s)) return 0;  // nothing is buffered
  if (isMemoryStream(s)) {
    // A block without a growth step cannot grow; there is nothing to do.
    if (s->growBy <= 0) return 0;
    return growBlock(s, int64_t{s->bufferLast} + s->growBy + 1) ? 1 : -1;
  }
  if (!s->dirty) return 0;
  if (!s->file || !s->buffer || unxSeek(s->file, s->bufferStart, SEEK_SET) < 0) {
    s->errorState = -1;
    return -1;
  }
  const size_t length = static_cast<size_t>(s->bufferEnd) + 1;
  // The bytes must leave the stdio buffer now, so that a full disk or a
  // read-only file shows here rather than at some later call; the error flag
  // is checked too, since an unbuffered stream may report a failed write as
  // a full count.
  std::clearerr(s->file);
  const size_t written = std::fwrite(lockBytes(s->buffer), 1, length, s->file);
  int32_t result;
  if (written < length || std::fflush(s->file) != 0 || std::ferror(s->file)) {
    s->errorState = -1;
    result = -1;
  } else {
    // The stream stays where it stood: a write-back of a window that also
    // holds file bytes past the position (a write after a seek or a read)
    // must not move it to the window's end.
    emptyWindowAt(s, s->bufferStart + s->bufferPos);
    s->dirty = 0;
    result = static_cast<int32_t>(written);
  }
  // After a whole write-back the file reaches at least to the end of the
  // bytes just written, so its length needs no system calls (a seek to the
  // end and back cost three for every window written); after a failed one
  // the system is asked.
  if (result == -1) {
    s->size = fileLength(s->file);
  } else if (s->bufferStart > s->size) {
    s->size = s->bufferStart;
  }
  return result;
}

namespace {

// Everything but the byte-at-a-time case that orxRead serves inline.
__attribute__((noinline)) int32_t readThroughWindow(void *stream, void *destination, int32_t count) {
  if (!stream) return 0;
  OrxStream *s = lockStream(stream);
  if (s->proc) {
    return static_cast<int32_t>(
        s->proc(s->procInstance, ORX_PROC_READ, reinterpret_cast<intptr_t>(destination), count));
  }
  if (count <= 0) return 0;
  if (s->docMode) return docRead(stream, destination, count);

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
    const int32_t loaded = FillOrxIOBuf(stream);
    if (loaded == 0) return copied;
    if (loaded < 0) {
      s->errorState = -1;
      return -1;
    }
  }
}

}  // namespace

extern "C" int32_t orxRead(void *stream, void *destination, int32_t count) {
  // The Group 4 decoder reads its data one byte at a time: a byte that is in
  // the window of a plain file or memory stream is taken here, and everything
  // else goes the long way.
  if (stream && count == 1) {
    OrxStream *s = lockStream(stream);
    if (!s->proc && !s->docMode && s->bufferPos <= s->bufferEnd) {
      *static_cast<unsigned char *>(destination) = lockBytes(s->buffer)[s->bufferPos++];
      return 1;
    }
  }
  return readThroughWindow(stream, destination, count);
}

extern "C" int32_t orxWrite(void *stream, const void *source, int32_t count) {
  if (!stream) return 0;
  OrxStream *s = lockStream(stream);
  if (s->proc) {
    return static_cast<int32_t>(s->proc(s->procInstance, ORX_PROC_WRITE,
                                        reinterpret_cast<intptr_t>(source), count));
  }
  if (count <= 0) return 0;
  if (!s->buffer) return -1;

  // A write that fills the window needs a write-back (or a growth) during the
  // call. After a failure, or on a memory block that cannot grow, it is
  // refused before any byte is copied, so the stream is left as it was.
  const int64_t room = int64_t{s->bufferLast} - s->bufferPos + 1;
  const bool memory = isMemoryStream(s);
  if (count > room && (s->errorState == -1 || (memory && s->growBy <= 0))) return 0;

  if (memory) {
    // The block grows by whole steps until the bytes fit: grown once to the
    // size that step-by-step growth would reach, so that a position far past
    // the capacity costs one copy of the block, not one per step. If it
    // cannot grow, the bytes that fit are taken before the failure.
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

  // Offsets are signed 32-bit: a file stream takes no byte at 2^31 - 1 or beyond.
  if (int64_t{s->bufferStart} + s->bufferPos + count > INT32_MAX) {
    s->errorState = -1;
    return -1;
  }
  const unsigned char *in = static_cast<const unsigned char *>(source);
  int32_t copied = 0;
  for (;;) {
    const int32_t space = s->bufferLast - s->bufferPos + 1;
    if (space > 0) {
      const int32_t take = space < count - copied ? space : count - copied;
      std::memcpy(lockBytes(s->buffer) + s->bufferPos, in + copied, static_cast<size_t>(take));
      s->bufferPos += take;
      if (s->bufferEnd < s->bufferPos - 1) s->bufferEnd = s->bufferPos - 1;
      s->dirty = 1;
      copied += take;
    }
    if (copied == count) return count;
    // The window is full: write it back and go on in an empty window at the
    // next file offset. A clean one (a read ended at its end) has nothing to
    // write back, and FlushOrxIO would leave it full.
    if (!s->dirty) {
      emptyWindowAt(s, s->bufferStart + s->bufferPos);
    } else if (FlushOrxIO(stream) == -1) {
      s->errorState = -1;
      return -1;
    }
  }
}

extern "C" int32_t orxSeek(void *stream, int32_t offset, int32_t origin) {
  if (!stream) return -1;
  OrxStream *s = lockStream(stream);
  if (s->proc) {
    int32_t where = offset;
    return static_cast<int32_t>(
        s->proc(s->procInstance, ORX_PROC_SEEK, reinterpret_cast<intptr_t>(&where), origin));
  }
  if (s->docMode) return docSeek(stream, offset, origin);

  const int32_t position = s->bufferStart + s->bufferPos;
  if (origin == SEEK_CUR && offset == 0) return position;
  const bool memory = isMemoryStream(s);
  if (origin != SEEK_SET && origin != SEEK_CUR && origin != SEEK_END) {
    // Refused outright: the window and the position stay as they were (a
    // dirty window is written back later, as any other).
    s->errorState = -1;
    return -1;
  }

  int64_t target = offset;
  if (origin == SEEK_CUR) target += position;
  if (origin == SEEK_END && memory) target += int64_t{s->bufferEnd} + 1;
  if (origin != SEEK_END || memory) {
    // The new position from the start is known; it must be a valid offset.
    const bool pastSize = origin != SEEK_END && target > s->size && !isWritableMode(s->mode);
    if (target < 0 || target > INT32_MAX || pastSize) {
      s->errorState = -1;
      return -1;
    }
  }
  if (origin != SEEK_END && target >= s->bufferStart && target <= int64_t{s->bufferStart} + s->bufferEnd) {
    s->bufferPos = static_cast<int32_t>(target - s->bufferStart);
    return static_cast<int32_t>(target);
  }
  if (memory) {
    // Origin 2 places the position freely; origin 0 or 1 past the capacity
    // grows the block to hold the position plus a growth step. A block
    // without a growth step cannot grow, which fails like a failed growth.
    if (origin != SEEK_END && target > s->bufferLast &&
        (s->growBy <= 0 || !growBlock(s, target + s->growBy + 1))) {
      return -1;
    }
    s->bufferPos = static_cast<int32_t>(target);
    return static_cast<int32_t>(target);
  }

  // A file stream moves its window: write back, position, refill there.
  // A failed write-back loses the window's bytes (the refill must not retry
  // them); the seek still moves, but reports the loss.
  const bool lostWrites = s->dirty && FlushOrxIO(stream) == -1;
  if (lostWrites) dropWrittenWindow(s);
  const int32_t moved = origin == SEEK_END ? unxSeek(s->file, offset, SEEK_END)
                                           : unxSeek(s->file, static_cast<int32_t>(target), SEEK_SET);
  if (moved < 0) {
    s->errorState = -1;
    return -1;
  }
  s->fillPos = moved;
  if (FillOrxIOBuf(stream) == -1) {
    s->errorState = -1;
    return -1;
  }
  return lostWrites ? -1 : moved;
}
