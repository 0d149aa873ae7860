#include "scratch_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <string>

namespace cgidrv {

int openScratchFile() {
  const char *folder = std::getenv("TMPDIR");
  if (!folder || !*folder) folder = "/tmp";
#ifdef O_TMPFILE
  const int fd = ::open(folder, O_RDWR | O_TMPFILE | O_CLOEXEC, 0600);
  if (fd >= 0 || (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL)) return fd;
#endif
  // No unnamed files on this file system: a named one, removed at once.
  std::string pattern = std::string(folder) + "/cgidrv-XXXXXX";
  const int named = mkostemp(pattern.data(), O_CLOEXEC);
  if (named >= 0) unlink(pattern.c_str());
  return named;
}

bool appendToScratchFile(int scratch, const void *data, size_t size) {
  const auto *bytes = static_cast<const uint8_t *>(data);
  while (size > 0) {
    const ssize_t n = ::write(scratch, bytes, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

bool copyScratchFile(int scratch, ByteSink &output) {
  uint8_t chunk[64 * 1024];
  for (off_t at = 0;;) {
    const ssize_t n = pread(scratch, chunk, sizeof chunk, at);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) return true;
    if (!output.write(chunk, static_cast<size_t>(n))) return false;
    at += n;
  }
}

}  // namespace cgidrv
