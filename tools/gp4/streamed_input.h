// Inputs that cannot be positioned: standard input ("-"), a FIFO, a
// character device or a socket, read through a buffer of the tool's own.
#pragma once

#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <string>

#include "tools/gp4/cals_header.h"

namespace gp4tool {

// Such an input is read as the filter asks for bytes, and only what the
// filter may still ask for is kept: the header (the first 2048 bytes, which
// the filter reads in several passes) and, of the image data that follows
// and is read front to back, a stretch behind the position, so that a seek
// back a little way still finds its bytes. Memory stays bounded whatever
// follows the drawing in a pipe.
constexpr int64_t kKeptBehind = 64 * 1024;   // held behind the position
constexpr int64_t kDropAtOnce = 256 * 1024;  // bytes dropped at a time, so that dropping stays cheap

struct StreamedInput {
  std::string path;     // "-": standard input
  int timeoutMs = -1;   // the longest wait for more bytes; -1: no limit
  int wakeFd = -1;      // readable once a stop begins (StopControl::wakeFd)
  bool standardInputClosed = false;  // standard input was closed when the tool started
  int fd = -1;
  bool opened = false;  // open() was tried
  std::string header;   // bytes 0 to 2047, as far as read
  std::string held;     // bytes from heldFrom up to received
  int64_t heldFrom = 0;
  int64_t received = 0; // bytes read from the source so far
  bool ended = false;   // the source has no more bytes
  bool stopped = false; // a stop signal ended a wait
  std::string failure;  // why the source could not be read: a whole message

  StreamedInput() = default;
  StreamedInput(const StreamedInput &) = delete;
  StreamedInput &operator=(const StreamedInput &) = delete;
  ~StreamedInput() {
    if (fd > STDIN_FILENO) close(fd);  // standard input is not ours to close
  }

  // Bytes just read, kept where the filter may ask for them.
  void take(const char *bytes, size_t count) {
    if (received < static_cast<int64_t>(kHeaderSize))
      header.append(bytes, std::min(count, kHeaderSize - static_cast<size_t>(received)));
    held.append(bytes, count);
    received += static_cast<int64_t>(count);
  }
  // Drops what lies well behind `position` (the header stays in `header`).
  void forgetBefore(int64_t position) {
    const int64_t drop = position - kKeptBehind - heldFrom;
    if (drop < kDropAtOnce) return;
    held.erase(0, static_cast<size_t>(drop));
    heldFrom += drop;
  }
  // Whether the byte at `position` is still held, or yet to be read.
  bool reachable(int64_t position) const {
    return position < static_cast<int64_t>(header.size()) || position >= heldFrom;
  }
};

// Whether `path` names an input that cannot be positioned; stat() does not
// open it, so a FIFO without a writer does not block here.
bool isStreamedInput(const std::string &path);

// Opens the input once; false with the reason in `failure`.
bool openStreamedInput(StreamedInput &in);

// Reads until `size` bytes have been received or the input ends or fails.
void readStreamedInput(StreamedInput &in, int64_t size);

// Why a named file cannot be read as a drawing, or "" when it can be opened.
std::string unreadable(const std::string &path);

}  // namespace gp4tool
