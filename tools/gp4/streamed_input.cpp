#include "tools/gp4/streamed_input.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstring>

#include "tools/gp4/stop.h"
#include "tools/gp4/text.h"

namespace gp4tool {

namespace {

// Waits until the input can be read; false, with the reason recorded, when
// the wait ends by --timeout, by a stop signal or by a failure of poll.
bool waitForInput(StreamedInput &in) {
  using Clock = std::chrono::steady_clock;
  const auto deadline = Clock::now() + std::chrono::milliseconds(in.timeoutMs < 0 ? 0 : in.timeoutMs);
  for (;;) {
    if (interrupted) {
      in.stopped = true;
      return false;
    }
    int wait = -1;
    if (in.timeoutMs >= 0) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      wait = left > 0 ? static_cast<int>(left) : 0;
    }
    pollfd watched[2] = {{in.fd, POLLIN, 0}, {in.wakeFd, POLLIN, 0}};
    const int ready = poll(watched, in.wakeFd >= 0 ? 2 : 1, wait);
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) {
      in.failure = "cannot read " + displayName(in.path) + ": " + std::strerror(errno);
      return false;
    }
    if (ready == 0) {
      const double seconds = in.timeoutMs / 1000.0;
      char text[96];
      std::snprintf(text, sizeof text, ": nothing to read within %g s (--timeout)", seconds);
      in.failure = displayName(in.path) + text;
      return false;
    }
    if (watched[1].revents != 0) continue;  // the stop is seen at the top
    return true;  // data, the end, or an error: read() tells which
  }
}

}  // namespace

bool isStreamedInput(const std::string &path) {
  if (path == "-") return true;
  struct stat info;
  return stat(path.c_str(), &info) == 0 && (S_ISFIFO(info.st_mode) || S_ISCHR(info.st_mode) || S_ISSOCK(info.st_mode));
}

// A FIFO is opened without blocking, so that a FIFO
// without a writer waits in poll, where --timeout and a stop end the wait.
bool openStreamedInput(StreamedInput &in) {
  if (in.opened) return in.fd >= 0;
  in.opened = true;
  if (in.path == "-" && in.standardInputClosed) {
    in.failure = "cannot read standard input: it is closed";
    return false;
  }
  if (in.path == "-") {
    if (isatty(STDIN_FILENO)) {
      in.failure = "standard input is a terminal, not a drawing";
      return false;
    }
    in.fd = STDIN_FILENO;
    return true;
  }
  in.fd = open(in.path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (in.fd < 0) in.failure = "cannot open " + in.path + ": " + std::strerror(errno);
  return in.fd >= 0;
}

// The stream library's offsets are signed 32-bit: more than that is never
// read.
void readStreamedInput(StreamedInput &in, int64_t size) {
  size = std::min<int64_t>(size, INT32_MAX);
  char chunk[65536];
  while (in.received < size && !in.ended && in.failure.empty() && !in.stopped) {
    if (!openStreamedInput(in) || !waitForInput(in)) return;
    const size_t room = static_cast<size_t>(std::min<int64_t>(sizeof chunk, INT32_MAX - in.received));
    const ssize_t got = read(in.fd, chunk, room);
    if (got > 0) in.take(chunk, static_cast<size_t>(got));
    else if (got == 0) in.ended = true;
    else if (errno != EAGAIN && errno != EINTR)
      in.failure = "cannot read " + displayName(in.path) + ": " + std::strerror(errno);
  }
}


std::string unreadable(const std::string &path) {
  struct stat info;
  if (stat(path.c_str(), &info) != 0) return std::strerror(errno);
  if (S_ISDIR(info.st_mode)) return std::strerror(EISDIR);
  if (access(path.c_str(), R_OK) != 0) return std::strerror(errno);
  return "";
}

}  // namespace gp4tool
