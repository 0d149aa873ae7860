#include "tools/gp4/source.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <new>

#include <ibgp4/platform.h>
#include <ibgp4/streams.h>

#include "tools/gp4/run.h"

namespace gp4tool {

namespace {

// What the stream procedure opens: a named file, or a streamed input read
// from its buffer at `position`.
struct ProcStream {
  FILE *file = nullptr;
  StreamedInput *streamed = nullptr;
  int64_t position = 0;
};

// Copies what is held of [position, position + count) into `into`.
int64_t copyHeld(const StreamedInput &in, int64_t position, void *into, int64_t count) {
  int64_t copied = 0;
  auto *out = static_cast<char *>(into);
  const int64_t inHeader = static_cast<int64_t>(in.header.size());
  if (position < inHeader) {
    copied = std::min(count, inHeader - position);
    std::memcpy(out, in.header.data() + position, static_cast<size_t>(copied));
  }
  const int64_t at = position + copied;
  if (copied < count && at >= in.heldFrom && at < in.received) {
    const int64_t take = std::min(count - copied, in.received - at);
    std::memcpy(out + copied, in.held.data() + (at - in.heldFrom), static_cast<size_t>(take));
    copied += take;
  }
  return copied;
}

intptr_t procRead(ProcStream &stream, void *into, intptr_t count) {
  if (count <= 0) return 0;
  if (stream.file) return static_cast<intptr_t>(std::fread(into, 1, static_cast<size_t>(count), stream.file));
  StreamedInput &in = *stream.streamed;
  if (!in.reachable(stream.position)) return -1;  // dropped: the filter reads its data front to back
  readStreamedInput(in, stream.position + count);
  const int64_t got = copyHeld(in, stream.position, into, count);
  // A failed source reads as a failure, never as the end of the data.
  if (got == 0 && !in.ended) return -1;
  stream.position += got;
  in.forgetBefore(stream.position);
  return static_cast<intptr_t>(got);
}

// The filter seeks to the end only to learn the length, for its progress
// share: an input not yet read to its end has none (-1, which the filter
// takes for an unknown length), rather than being read whole to find it.
intptr_t procSeek(ProcStream &stream, int32_t offset, intptr_t origin) {
  if (stream.file) {
    const int whence = origin == SEEK_CUR ? SEEK_CUR : origin == SEEK_END ? SEEK_END : SEEK_SET;
    if (std::fseek(stream.file, offset, whence) != 0) return -1;
    const long position = std::ftell(stream.file);
    return position > INT32_MAX ? -1 : static_cast<intptr_t>(position);
  }
  StreamedInput &in = *stream.streamed;
  int64_t base = 0;
  if (origin == SEEK_CUR) base = stream.position;
  if (origin == SEEK_END) {
    if (!in.ended) return -1;
    base = in.received;
  }
  const int64_t position = base + offset;
  if (position < 0 || position > INT32_MAX || !in.reachable(position)) return -1;
  stream.position = position;
  return static_cast<intptr_t>(position);
}

}  // namespace

intptr_t streamProc(intptr_t instance, int32_t operation, intptr_t a, intptr_t b) {
  switch (operation) {
    case ORX_PROC_OPEN: {  // a is the name (unused), b the mode
      if (b != ORX_MODE_READ) return 0;  // reading only
      const Run *run = reinterpret_cast<const Run *>(instance);
      auto *stream = new (std::nothrow) ProcStream;
      if (!stream) return 0;
      if (run->streamed) {
        stream->streamed = run->streamed;
        if (!openStreamedInput(*run->streamed)) stream->streamed = nullptr;
      } else {
        stream->file = std::fopen(run->input.c_str(), "rb");
      }
      if (!stream->file && !stream->streamed) {
        delete stream;
        return 0;
      }
      return reinterpret_cast<intptr_t>(stream);
    }
    case ORX_PROC_READ:
      return procRead(*reinterpret_cast<ProcStream *>(instance), reinterpret_cast<void *>(a), b);
    case ORX_PROC_WRITE:
      return -1;
    case ORX_PROC_SEEK:
      return procSeek(*reinterpret_cast<ProcStream *>(instance), *reinterpret_cast<const int32_t *>(a), b);
    case ORX_PROC_CLOSE: {
      auto *stream = reinterpret_cast<ProcStream *>(instance);
      if (stream->file) std::fclose(stream->file);
      delete stream;
      return 0;
    }
    case ORX_PROC_EXISTS:
      return access(reinterpret_cast<const char *>(a), R_OK) == 0 ? 1 : -1;
    default:
      return 0;
  }
}

void *loadIntoMemory(const Filter &filter, const std::string &path) {
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return nullptr;
  struct stat info;
  if (fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
    const int why = fstat(fd, &info) != 0 ? errno : S_ISDIR(info.st_mode) ? EISDIR : EINVAL;
    close(fd);
    errno = why;
    return nullptr;
  }
  std::string data;
  char chunk[65536];
  for (;;) {
    const ssize_t n = read(fd, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int why = errno;
      close(fd);
      errno = why;
      return nullptr;
    }
    if (n == 0) break;
    data.append(chunk, static_cast<size_t>(n));
    if (data.size() >= INT32_MAX - 1) {
      close(fd);
      errno = EFBIG;
      return nullptr;
    }
  }
  close(fd);
  void *block = filter.globalAlloc(GMEM_ORX, static_cast<uint32_t>(data.size() + 1));
  if (!block) {
    errno = ENOMEM;
    return nullptr;
  }
  auto *bytes = static_cast<uint8_t *>(filter.globalLock(block));
  std::memcpy(bytes, data.data(), data.size());
  bytes[data.size()] = 0xFF;
  filter.globalUnlock(block);
  return block;
}

std::string filterPath(const std::string &path) {
  return path == "stdin" || path == "stdout" ? "./" + path : path;
}

HeaderFacts factsBeforeImport(const std::string &input, StreamedInput *streamed) {
  if (!streamed) return readHeaderFacts(input);
  readStreamedInput(*streamed, kHeaderSize);
  if (!streamed->failure.empty() || streamed->stopped) return HeaderFacts();
  return headerFactsOf(streamed->header);
}

}  // namespace gp4tool
