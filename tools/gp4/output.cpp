#include "tools/gp4/output.h"

#include <fcntl.h>
#include <poll.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "tools/gp4/text.h"
#include "tools/output_path.h"

namespace gp4tool {

namespace {


// Creates a temporary file beside the target, published in the worker's
// slot before it is made so that an ending signal waits for it; 0 or the
// errno value. A file it replaces passes on its mode (the temporary file is
// private until then).
int createTemporary(OutputFile &out, const struct stat *replaced) {
  for (int attempt = 0; attempt < 100; ++attempt) {
    const std::string name = tools::temporaryBeside(out.target, "gp4", out.stop->nextTemporaryNumber());
    if (name.size() >= sizeof out.slot->temporary) return ENAMETOOLONG;
    std::memcpy(out.slot->temporary, name.c_str(), name.size() + 1);
    out.slot->state = kCreating;
    if (out.stop->endingNow()) {
      out.slot->state = kFree;
      return EINTR;
    }
    const int fd = open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, replaced ? 0600 : 0666);
    const int error = errno;
    out.slot->state = fd >= 0 ? kCreated : kFree;
    if (fd >= 0) {
      if (replaced) tools::keepOwnerAndMode(fd, *replaced);
      out.fd = fd;
      out.ownsFd = true;
      out.temporary = name;
      return 0;
    }
    if (error != EEXIST) return error;
  }
  return EEXIST;
}

// Opens an output that exists and is not a regular file where it is. A FIFO
// without a reader is waited for (as a shell's redirection waits), up to
// --timeout, and a stop ends the wait. EAGAIN: it is a regular file after
// all; ETIMEDOUT: no reader came; EINTR: stopped.
int openInPlace(OutputFile &out, const std::string &path, int timeoutMs) {
  using Clock = std::chrono::steady_clock;
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
  int fd;
  for (;;) {
    fd = open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd >= 0) break;
    struct stat info;
    // ENXIO: a FIFO without a reader (for a socket it is final).
    if (errno != ENXIO || stat(path.c_str(), &info) != 0 || !S_ISFIFO(info.st_mode)) return errno;
    if (interrupted) return EINTR;
    if (timeoutMs >= 0 && Clock::now() >= deadline) return ETIMEDOUT;
    pollfd wake{out.stop->wakeFd(), POLLIN, 0};
    poll(&wake, out.stop->wakeFd() >= 0 ? 1 : 0, 20);  // the stop wakes it at once
  }
  struct stat info;
  const int why = fstat(fd, &info) != 0 ? errno : S_ISDIR(info.st_mode) ? EISDIR : S_ISREG(info.st_mode) ? EAGAIN : 0;
  const int flags = fcntl(fd, F_GETFL);
  if (why != 0 || flags < 0 || fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) {
    close(fd);
    return why != 0 ? why : errno;
  }
  out.fd = fd;
  out.ownsFd = true;
  return 0;
}

// Takes one of the caller's descriptors as the output (standard output, or
// the descriptor a link such as /dev/stdout leads to); false with the
// message in `why`.
bool useDescriptor(OutputFile &out, int fd, std::string &why) {
  const std::string name = outputName(out.path);
  const int flags = fd >= 0 ? fcntl(fd, F_GETFL) : -1;
  if (fd <= STDERR_FILENO && fd >= 0 && out.standard->closed[fd]) {
    why = out.path == "-" ? "cannot write standard output: it is closed"
                          : "cannot write " + name + ": descriptor " + std::to_string(fd) + " is closed";
  } else if (!out.standard->inherited.contains(fd) || flags < 0) {
    // The tool's own descriptors (its inputs, its pipes) are not outputs.
    why = "cannot write " + name + ": descriptor " + std::to_string(fd) + " is not open";
  } else if ((flags & O_ACCMODE) == O_RDONLY) {
    why = "cannot write " + name + ": descriptor " + std::to_string(fd) + " is open for reading only";
  } else if (isatty(fd)) {
    why = name + " is a terminal; not writing an image to it (redirect it, or name an output file)";
  } else {
    out.fd = fd;
    out.ownsFd = false;
    return true;
  }
  return false;
}

// Opens the output where `path` leads: 0 or the errno value (EINTR: a stop
// ended the wait for a FIFO's reader). A link into another process's
// descriptors is written through only where it is not a regular file.
int openTarget(OutputFile &out, const tools::OutputTarget &target, int timeoutMs, std::string &why) {
  if (target.kind == tools::OutputTarget::Kind::OwnDescriptor) return useDescriptor(out, target.descriptor, why) ? 0 : -1;
  struct stat info;
  const std::string &where = target.path;
  if (target.kind == tools::OutputTarget::Kind::ForeignDescriptor) {
    if (stat(where.c_str(), &info) == 0 && S_ISREG(info.st_mode)) {
      why = out.path + " leads to a file another process has open (" + where + "); not writing through it";
      return -1;
    }
    return openInPlace(out, where, timeoutMs);
  }
  out.target = where;
  if (stat(where.c_str(), &info) != 0) return createTemporary(out, nullptr);
  if (S_ISDIR(info.st_mode)) return EISDIR;
  if (!S_ISREG(info.st_mode)) {
    const int error = openInPlace(out, where, timeoutMs);
    // EAGAIN: it became a regular file meanwhile, written beside it as any other.
    if (error != EAGAIN) return error;
    if (stat(where.c_str(), &info) != 0) return createTemporary(out, nullptr);
  }
  return createTemporary(out, &info);
}

std::string scratchFolder() {
  const char *folder = std::getenv("TMPDIR");
  return folder && *folder ? folder : "/tmp";
}

}  // namespace

bool openOutput(Session &session, OutputFile &out, const std::string &path, InFlight &slot, std::string &why,
                bool &stopped) {
  const Options &options = session.options;
  out.path = path;
  out.slot = &slot;
  out.stop = &session.stop;
  out.standard = &session.standard;
  if (path == "-") return useDescriptor(out, STDOUT_FILENO, why);
  tools::OutputTarget target;
  int error = tools::resolveOutput(path, target);
  if (error == 0) error = openTarget(out, target, options.timeoutMs, why);
  if (error == 0) return true;
  if (error < 0) return false;  // `why` says it
  stopped = error == EINTR;
  if (error == ETIMEDOUT) {
    char text[64];
    std::snprintf(text, sizeof text, ": no reader within %g s (--timeout)", options.timeoutMs / 1000.0);
    why = path + text;
  } else {
    why = "cannot create " + path + ": " + std::strerror(error);
  }
  return false;
}

bool finishOutput(OutputFile &out, bool keep, bool noClobber, std::string &why, bool &skipped) {
  if (out.ownsFd && close(out.fd) != 0 && keep) {
    why = "cannot write " + out.path + ": " + std::strerror(errno);
    keep = false;
  }
  out.fd = -1;
  out.ownsFd = false;
  if (out.temporary.empty()) return keep;
  bool kept = false;
  if (keep) {
    const char *from = out.temporary.c_str(), *to = out.target.c_str();
    int result = noClobber ? renameat2(AT_FDCWD, from, AT_FDCWD, to, RENAME_NOREPLACE) : rename(from, to);
    if (result != 0 && noClobber && (errno == EINVAL || errno == ENOSYS)) {
      // A file system without RENAME_NOREPLACE: a hard link fails the same way.
      result = link(from, to);
    }
    kept = result == 0;
    if (!kept && noClobber && errno == EEXIST) skipped = true;
    else if (!kept) why = "cannot replace " + out.path + ": " + std::strerror(errno);
  }
  if (!kept || noClobber) unlink(out.temporary.c_str());  // after a link, the temporary name goes
  out.slot->state = kFree;
  out.temporary.clear();
  return kept;
}

std::string scratchFolderName() {
  const char *folder = std::getenv("TMPDIR");
  return folder && *folder ? scratchFolder() + " ($TMPDIR)" : "/tmp (TMPDIR is not set)";
}

// Whether the driver writes the image through a scratch file, by the same
// rule as the driver.
bool usesScratchFile(const std::string &format, int fd) {
  if (format == "pdf") return true;
  if (format != "tiff") return false;
  struct stat info;
  const int flags = fcntl(fd, F_GETFL);
  const bool regularAtStart = flags >= 0 && (flags & O_APPEND) == 0 && fstat(fd, &info) == 0 &&
                              S_ISREG(info.st_mode) && lseek(fd, 0, SEEK_CUR) == 0;
  return !regularAtStart;
}

// Why the driver could make no scratch file, or "": an unnamed file is made
// and dropped at once, as the driver makes its own.
std::string scratchFileProblem() {
  const std::string folder = scratchFolder();
  int error = 0;
#ifdef O_TMPFILE
  const int fd = open(folder.c_str(), O_RDWR | O_TMPFILE | O_CLOEXEC, 0600);
  if (fd >= 0) close(fd);
  error = fd >= 0 ? 0 : errno;
  // A file system without unnamed files: the driver makes a named one.
  if (error == EOPNOTSUPP || error == EISDIR || error == EINVAL)
    error = access(folder.c_str(), W_OK | X_OK) == 0 ? 0 : errno;
#else
  error = access(folder.c_str(), W_OK | X_OK) == 0 ? 0 : errno;
#endif
  if (error == 0) return "";
  return "no scratch file can be made in " + scratchFolderName() + ", where the image is laid out: " +
         std::strerror(error);
}

// Whether the scratch folder's file system has (next to) no room left.
bool scratchFolderIsFull() {
  struct statvfs room;
  if (statvfs(scratchFolder().c_str(), &room) != 0) return false;
  const uint64_t free = static_cast<uint64_t>(geteuid() == 0 ? room.f_bfree : room.f_bavail) * room.f_frsize;
  return free < 1024 * 1024;
}

}  // namespace gp4tool
