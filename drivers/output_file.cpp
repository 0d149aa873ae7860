#include "output_file.h"

#include "temporary_name.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>

namespace cgidrv {
namespace {

constexpr size_t kBufferSize = 64 * 1024;

// Writes every byte. A descriptor left in non-blocking mode by whoever
// opened it (a shared standard output) is waited on until it takes more, as
// a blocking one would be; the mode is not ours to change.
bool writeAll(int fd, const uint8_t *bytes, size_t size) {
  while (size > 0) {
    const ssize_t n = ::write(fd, bytes, size);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      pollfd writable{fd, POLLOUT, 0};
      if (poll(&writable, 1, -1) < 0 && errno != EINTR) return false;
      continue;
    }
    if (n <= 0) return false;
    bytes += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

std::atomic<unsigned> temporaryCounter{0};

}  // namespace

int OutputFile::open(const std::string &path, int hostFd) {
  discard();
  failed_ = false;
  target_ = path;
  buffer_.reserve(kBufferSize);
  if (hostFd >= 0) {
    fd_ = fcntl(hostFd, F_DUPFD_CLOEXEC, 0);
    return fd_ < 0 ? errno : 0;
  }
  if (path.empty()) return ENOENT;
  struct stat info;
  if (stat(path.c_str(), &info) == 0) {
    if (S_ISDIR(info.st_mode)) return EISDIR;
    if (!S_ISREG(info.st_mode)) {
      const int result = openInPlace(path);
      if (result != EAGAIN) return result;
      // It became a regular file meanwhile: written beside it, as any other.
    }
  }
  return createTemporary();
}

// A device, FIFO or socket is opened as it is (a FIFO waits for its reader,
// as a shell's redirection does). EAGAIN: it is a regular file after all.
int OutputFile::openInPlace(const std::string &path) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return errno;
  struct stat info;
  int why = 0;
  if (fstat(fd, &info) != 0) why = errno;
  else if (S_ISDIR(info.st_mode)) why = EISDIR;
  else if (S_ISREG(info.st_mode)) why = EAGAIN;
  if (why != 0) {
    ::close(fd);
    return why;
  }
  fd_ = fd;
  return 0;
}

int OutputFile::createTemporary() {
  for (int attempt = 0; attempt < 100; ++attempt) {
    const std::string name =
        target_ + temporary_name::partSuffix(static_cast<long>(getpid()), temporaryCounter.fetch_add(1));
    const int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd >= 0) {
      fd_ = fd;
      temporary_ = name;
      return 0;
    }
    if (errno != EEXIST) return errno;
  }
  return EEXIST;
}

bool OutputFile::write(const void *data, size_t size) {
  if (failed_ || fd_ < 0) return false;
  const uint8_t *bytes = static_cast<const uint8_t *>(data);
  if (buffer_.size() + size > kBufferSize) {
    if (!flush()) return false;
    if (size >= kBufferSize) {
      failed_ = !writeAll(fd_, bytes, size);
      return !failed_;
    }
  }
  buffer_.insert(buffer_.end(), bytes, bytes + size);
  return true;
}

bool OutputFile::flush() {
  if (failed_ || fd_ < 0) return false;
  failed_ = !writeAll(fd_, buffer_.data(), buffer_.size());
  buffer_.clear();
  return !failed_;
}

// Only a regular file at its start takes libtiff's offsets, which count from
// the file's first byte, and its seeks back: not a device (whose seeks do
// nothing), nor a file opened for appending (every write lands at its end).
bool OutputFile::seekableAtStart() const {
  struct stat info;
  const int flags = fd_ >= 0 ? fcntl(fd_, F_GETFL) : -1;
  return flags >= 0 && (flags & O_APPEND) == 0 && fstat(fd_, &info) == 0 && S_ISREG(info.st_mode) &&
         lseek(fd_, 0, SEEK_CUR) == 0;
}

bool OutputFile::closeDescriptor() {
  if (fd_ < 0) return true;
  const bool closed = ::close(fd_) == 0;
  fd_ = -1;
  return closed;
}

bool OutputFile::commit() {
  bool written = flush();
  written = closeDescriptor() && written;
  if (!temporary_.empty()) {
    written = written && rename(temporary_.c_str(), target_.c_str()) == 0;
    if (!written) unlink(temporary_.c_str());
    temporary_.clear();
  }
  return written;
}

void OutputFile::discard() {
  buffer_.clear();
  closeDescriptor();
  if (!temporary_.empty()) {
    unlink(temporary_.c_str());
    temporary_.clear();
  }
}

}  // namespace cgidrv
