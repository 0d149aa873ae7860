// File streams: a named file (a path, "stdin", "stdout") or a caller's FILE *
// read and written through a window of 12,288 bytes. Transfers inside the
// window touch no file, a refill loads the next stretch and a write-back
// stores a changed window. A named file is closed with the stream, a caller's
// FILE * is left open. A system file stream that cannot be positioned (a
// pipe, a FIFO, a terminal) is read and written in sequence: its refills and
// write-backs never position it, and a seek can only move inside the window.
#include "internal.h"

#include <cstdio>
#include <cstring>

using namespace orxio;

namespace {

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

int32_t flushFile(void *, OrxStream *s) {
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

// Reads the window's worth of bytes that starts at offset `from` from the
// file's position; offsets are signed 32-bit, so nothing at or beyond
// 2^31 - 1 is loaded. A short count is the end of the file only if the
// system reported no error: reading a directory, or an I/O error, fails
// (errorState -1), and the window, which may hold part of the failed read,
// is emptied at `from`. A stream read in sequence cannot read its bytes
// again, so one that gave some before the failure (`keepGiven`) keeps them
// as a short window; its next refill meets the failure, if it lasts.
bool readIntoWindow(OrxStream *s, int32_t from, size_t *got, bool keepGiven) {
  const size_t wanted = from > INT32_MAX - ORX_BUFFER_SIZE ? static_cast<size_t>(INT32_MAX - from) : ORX_BUFFER_SIZE;
  std::clearerr(s->file);
  *got = std::fread(lockBytes(s->buffer), 1, wanted, s->file);
  if (!std::ferror(s->file) || (keepGiven && *got > 0)) return true;
  s->errorState = -1;
  emptyWindowAt(s, from);
  return false;
}

int32_t fillFile(void *stream, OrxStream *s) {
  if (!s->file || !s->buffer) return -1;  // no window to load
  // Bytes that cannot be written back are lost: the refill still loads the
  // window, but reports the failure, so no caller takes it for success.
  const bool lostWrites = s->dirty && flushFile(stream, s) == -1;
  if (lostWrites) dropWrittenWindow(s);
  const int32_t from = s->fillPos;
  if (unxSeek(s->file, from, SEEK_SET) < 0) {
    s->errorState = -1;
    return -1;
  }
  size_t n = 0;
  if (!readIntoWindow(s, from, &n, false)) return -1;
  s->bufferStart = from;
  s->bufferPos = 0;
  s->bufferEnd = static_cast<int32_t>(n) - 1;
  s->bufferLast = kWindowLast;
  s->fillPos = from + static_cast<int32_t>(n);
  s->dirty = 0;  // the window now holds the file's own bytes
  return lostWrites ? -1 : static_cast<int32_t>(n);
}

using WriteBack = int32_t (*)(void *stream, OrxStream *s);

int32_t writeWindow(void *stream, OrxStream *s, const void *source, int32_t count, WriteBack writeBack) {
  if (count <= 0) return 0;
  if (!s->buffer) return -1;
  // A write that fills the window needs a write-back during the call. After
  // a failure it is refused before any byte is copied, so the stream is left
  // as it was.
  const int64_t room = int64_t{s->bufferLast} - s->bufferPos + 1;
  if (count > room && s->errorState == -1) return 0;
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
    // write back, and a write-back would leave it full.
    if (!s->dirty) {
      emptyWindowAt(s, s->bufferStart + s->bufferPos);
    } else if (writeBack(stream, s) == -1) {
      s->errorState = -1;
      return -1;
    }
  }
}

int32_t writeFile(void *stream, OrxStream *s, const void *source, int32_t count) {
  return writeWindow(stream, s, source, count, flushFile);
}

int32_t seekFile(void *stream, OrxStream *s, int32_t offset, int32_t origin) {
  // From the end, the file itself places the position.
  const WindowSeek seek = startWindowSeek(s, offset, origin, false);
  if (seek.done) return seek.result;
  const int64_t target = seek.target;
  // The window moves: write back, position, refill there. A failed
  // write-back loses the window's bytes (the refill must not retry them); the
  // seek still moves, but reports the loss.
  const bool lostWrites = s->dirty && flushFile(stream, s) == -1;
  if (lostWrites) dropWrittenWindow(s);
  const int32_t moved = origin == SEEK_END ? unxSeek(s->file, offset, SEEK_END)
                                           : unxSeek(s->file, static_cast<int32_t>(target), SEEK_SET);
  if (moved < 0) {
    s->errorState = -1;
    return -1;
  }
  s->fillPos = moved;
  if (fillFile(stream, s) == -1) {
    s->errorState = -1;
    return -1;
  }
  return lostWrites ? -1 : moved;
}

// ---- Streams that cannot be positioned ----------------------------------
// The system file stream stands just past the bytes read or written so far,
// which is where the window's next refill or write-back belongs: no call
// positions it. A window holds either bytes read or bytes written, never
// both, since a write-back writes the whole window.

// The bytes a failed write-back got through are gone from the window (the
// stdio stream took them, and sends what it holds of them itself), so that a
// write-back tried again sends each byte once; the window keeps the rest.
void dropSentBytes(OrxStream *s, size_t sent) {
  const int32_t taken = static_cast<int32_t>(sent);
  const int32_t left = s->bufferEnd + 1 - taken;
  unsigned char *bytes = lockBytes(s->buffer);
  std::memmove(bytes, bytes + taken, static_cast<size_t>(left));
  const int32_t position = s->bufferPos > taken ? s->bufferPos - taken : 0;
  emptyWindowAt(s, s->bufferStart + taken);
  s->bufferEnd = left - 1;
  s->bufferPos = position;
  s->dirty = left > 0 ? 1 : 0;
}

int32_t flushPipe(void *, OrxStream *s) {
  if (!s->dirty) return 0;
  const size_t length = static_cast<size_t>(s->bufferEnd) + 1;
  std::clearerr(s->file);
  const size_t written = std::fwrite(lockBytes(s->buffer), 1, length, s->file);
  if (written < length || std::fflush(s->file) != 0 || std::ferror(s->file)) {
    s->errorState = -1;
    dropSentBytes(s, written);
    return -1;
  }
  emptyWindowAt(s, s->bufferStart + static_cast<int32_t>(written));
  s->dirty = 0;
  return static_cast<int32_t>(written);
}

int32_t fillPipe(void *stream, OrxStream *s) {
  if (!s->file || !s->buffer) return -1;
  const bool lostWrites = s->dirty && flushPipe(stream, s) == -1;
  if (lostWrites) dropWrittenWindow(s);
  const int32_t from = s->bufferStart + s->bufferEnd + 1;
  size_t n = 0;
  if (!readIntoWindow(s, from, &n, true)) return -1;
  emptyWindowAt(s, from);
  s->bufferEnd = static_cast<int32_t>(n) - 1;
  s->fillPos = from + static_cast<int32_t>(n);
  return lostWrites ? -1 : static_cast<int32_t>(n);
}

// Bytes written while the window still holds bytes read ahead and not yet
// taken (a socket, a terminal opened for update: two streams in one) go
// straight to the file, so that the reader still gets them.
int32_t writePastReadAhead(OrxStream *s, const void *source, int32_t count) {
  if (count <= 0) return 0;
  std::clearerr(s->file);
  const size_t length = static_cast<size_t>(count);
  if (std::fwrite(source, 1, length, s->file) < length || std::fflush(s->file) != 0 || std::ferror(s->file)) {
    s->errorState = -1;
    return -1;
  }
  return count;
}

int32_t writePipe(void *stream, OrxStream *s, const void *source, int32_t count) {
  if (!s->dirty && s->bufferPos <= s->bufferEnd) return writePastReadAhead(s, source, count);
  // The window's bytes were all taken: it starts again for the written ones.
  if (!s->dirty && s->bufferEnd >= 0) emptyWindowAt(s, s->bufferStart + s->bufferPos);
  return writeWindow(stream, s, source, count, flushPipe);
}

// Inside the window a seek moves there. Forward, on a stream only read so
// far, the bytes up to the target are read and passed over; anywhere else
// (back past the window, from the end, over written bytes) there is nowhere
// to go.
int32_t seekPipe(void *stream, OrxStream *s, int32_t offset, int32_t origin) {
  // Written bytes go out whole at the write-back, so the one place a write
  // can go on is just past them: a seek back over them would let a later
  // write land after bytes it was meant to replace.
  const bool query = origin == SEEK_CUR && offset == 0;
  if (s->dirty && !query && (origin == SEEK_SET || origin == SEEK_CUR)) {
    const int64_t end = int64_t{s->bufferStart} + s->bufferEnd + 1;
    const int64_t target = origin == SEEK_SET ? offset : int64_t{s->bufferStart} + s->bufferPos + offset;
    if (target != end) {
      s->errorState = -1;
      return -1;
    }
    s->bufferPos = s->bufferEnd + 1;
    return static_cast<int32_t>(end);
  }
  const WindowSeek seek = startWindowSeek(s, offset, origin, false);
  if (seek.done) return seek.result;
  const bool forward = origin != SEEK_END && seek.target >= s->bufferStart;
  while (forward && !s->dirty && seek.target > int64_t{s->bufferStart} + s->bufferEnd) {
    if (fillPipe(stream, s) <= 0) break;
  }
  // The position just past the window is where the next transfer goes on.
  if (forward && seek.target <= int64_t{s->bufferStart} + s->bufferEnd + 1) {
    s->bufferPos = static_cast<int32_t>(seek.target - s->bufferStart);
    return static_cast<int32_t>(seek.target);
  }
  s->errorState = -1;
  return -1;
}

// The last write-back, then the window. A failed write-back makes the
// result -1 whatever the close of the file says.
int32_t closeWindow(void *stream, OrxStream *s) {
  const bool flushed = FlushOrxIO(stream) != -1;
  GlobalFree(s->buffer);
  return flushed ? 0 : -1;
}

int32_t closeNamedFile(void *stream, OrxStream *s) {
  const bool flushed = FlushOrxIO(stream) != -1;
  int32_t result = 0;
  if (s->file) result = std::fclose(s->file) == 0 ? 0 : -1;
  GlobalFree(s->buffer);
  return flushed ? result : -1;
}

}  // namespace

namespace orxio {

const Procedures kNamedFile = {readWindow, writeFile, seekFile, fillFile, flushFile, closeNamedFile};
const Procedures kCallerFile = {readWindow, writeFile, seekFile, fillFile, flushFile, closeWindow};
const Procedures kNamedPipe = {readWindow, writePipe, seekPipe, fillPipe, flushPipe, closeNamedFile};
const Procedures kCallerPipe = {readWindow, writePipe, seekPipe, fillPipe, flushPipe, closeWindow};

int32_t fileLength(FILE *file) {
  const long here = std::ftell(file);
  const int32_t length = unxSeek(file, 0, SEEK_END);
  if (here >= 0) std::fseek(file, here, SEEK_SET);
  return length;
}

}  // namespace orxio

extern "C" int32_t unxSeek(FILE *file, int32_t offset, int32_t origin) {
  if (!file) return -1;
  if (std::fseek(file, offset, origin) != 0) return -1;
  const long position = std::ftell(file);
  // Offsets are signed 32-bit; a position beyond that cannot be reported.
  if (position < 0 || position > INT32_MAX) return -1;
  return static_cast<int32_t>(position);
}
