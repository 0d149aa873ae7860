#include "tools/output_path.h"

#include "drivers/temporary_name.h"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <linux/magic.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <vector>

namespace tools {
namespace {

constexpr int kMostLinks = 40;  // as the kernel follows them (ELOOP beyond)

bool allDigits(const std::string &text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// The parts of a path between its slashes, last part first (the order in
// which they are taken off the end).
void pushParts(const std::string &path, std::vector<std::string> &pending) {
  std::vector<std::string> parts;
  for (size_t at = 0; at <= path.size();) {
    size_t stop = path.find('/', at);
    if (stop == std::string::npos) stop = path.size();
    if (stop > at) parts.push_back(path.substr(at, stop - at));
    at = stop + 1;
  }
  pending.insert(pending.end(), parts.rbegin(), parts.rend());
}

// A resolved folder (no link in it) and the parts below it taken so far.
struct Resolved {
  bool absolute = false;
  std::vector<std::string> parts;  // a relative one may begin with ".."

  std::string path() const {
    std::string text = absolute ? "/" : "";
    for (size_t i = 0; i < parts.size(); ++i) text += (i ? "/" : "") + parts[i];
    return text.empty() ? "." : text;
  }
};

// Whether `folder` is the descriptor folder of a process on a procfs
// (<pid>/fd or <pid>/task/<tid>/fd), and of which process.
bool isDescriptorFolder(const Resolved &folder, long &pid) {
  const std::vector<std::string> &p = folder.parts;
  const size_t n = p.size();
  if (n < 2 || p[n - 1] != "fd" || !allDigits(p[n - 2])) return false;
  size_t pidAt = n - 2;
  if (n >= 4 && p[n - 3] == "task" && allDigits(p[n - 4])) pidAt = n - 4;
  struct statfs info;
  if (statfs(folder.path().c_str(), &info) != 0 || info.f_type != PROC_SUPER_MAGIC) return false;
  pid = std::strtol(p[pidAt].c_str(), nullptr, 10);
  return true;
}

// Whether `part` in `folder` names a process's descriptor; fills `target`.
bool isDescriptor(const Resolved &folder, const std::string &part, const std::string &path, OutputTarget &target) {
  long pid = 0;
  if (!allDigits(part) || !isDescriptorFolder(folder, pid)) return false;
  target.kind = pid == static_cast<long>(getpid()) ? OutputTarget::Kind::OwnDescriptor
                                                    : OutputTarget::Kind::ForeignDescriptor;
  target.descriptor = static_cast<int>(std::strtol(part.c_str(), nullptr, 10));
  target.path = path;
  return true;
}

}  // namespace

int resolveOutput(const std::string &path, OutputTarget &target) {
  if (path.empty()) return ENOENT;
  if (path.back() == '/') return EISDIR;
  Resolved done;
  done.absolute = path[0] == '/';
  std::vector<std::string> pending;
  pushParts(path, pending);
  for (int links = 0; !pending.empty();) {
    const std::string part = pending.back();
    pending.pop_back();
    if (part == ".") continue;
    if (part == "..") {
      // The folder it leaves is a real one (links are never kept in `done`).
      if (!done.parts.empty() && done.parts.back() != "..") done.parts.pop_back();
      else if (!done.absolute) done.parts.push_back("..");
      continue;
    }
    done.parts.push_back(part);
    const std::string here = done.path();
    struct stat info;
    if (lstat(here.c_str(), &info) != 0) {
      const int error = errno;
      done.parts.pop_back();
      // A descriptor that is not open is still a descriptor, not a file to make.
      if (error == ENOENT && pending.empty() && isDescriptor(done, part, here, target)) return 0;
      done.parts.push_back(part);
      // A last part that does not exist yet is where the output is made.
      if (error == ENOENT && pending.empty()) break;
      return error;
    }
    if (!S_ISLNK(info.st_mode)) {
      if (!pending.empty() && !S_ISDIR(info.st_mode)) return ENOTDIR;
      continue;
    }
    done.parts.pop_back();
    if (isDescriptor(done, part, here, target)) return pending.empty() ? 0 : ENOTDIR;  // nothing lies below one
    if (++links > kMostLinks) return ELOOP;
    char text[PATH_MAX];
    const ssize_t length = readlink(here.c_str(), text, sizeof text);
    if (length < 0) return errno;
    if (length == 0 || static_cast<size_t>(length) >= sizeof text) return length == 0 ? ENOENT : ENAMETOOLONG;
    const std::string leadsTo(text, static_cast<size_t>(length));
    if (leadsTo[0] == '/') done = Resolved{true, {}};
    pushParts(leadsTo, pending);
  }
  target.kind = OutputTarget::Kind::Path;
  target.path = done.path();
  target.descriptor = -1;
  return 0;
}

InheritedDescriptors InheritedDescriptors::record() {
  InheritedDescriptors inherited;
  std::vector<int> &inheritedDescriptors = inherited.fds_;
  if (DIR *folder = opendir("/proc/self/fd")) {
    const int own = dirfd(folder);
    while (const dirent *entry = readdir(folder)) {
      if (!allDigits(entry->d_name)) continue;
      const int fd = static_cast<int>(std::strtol(entry->d_name, nullptr, 10));
      if (fd != own) inheritedDescriptors.push_back(fd);
    }
    closedir(folder);
  } else {
    // No /proc: ask for the usual range.
    for (int fd = 0; fd < 1024; ++fd)
      if (fcntl(fd, F_GETFD) >= 0) inheritedDescriptors.push_back(fd);
  }
  std::sort(inheritedDescriptors.begin(), inheritedDescriptors.end());
  return inherited;
}

bool InheritedDescriptors::contains(int fd) const {
  return std::binary_search(fds_.begin(), fds_.end(), fd);
}

std::string temporaryBeside(const std::string &target, const char *tool, unsigned n) {
  const size_t slash = target.rfind('/');
  const std::string folder = slash == std::string::npos ? "." : slash == 0 ? "/" : target.substr(0, slash);
  const std::string prefix = slash == std::string::npos ? "" : target.substr(0, slash + 1);
  const long pid = static_cast<long>(getpid());
  const std::string name = target.substr(slash + 1) + temporary_name::partSuffix(pid, n);
  long longest = pathconf(folder.c_str(), _PC_NAME_MAX);
  if (longest <= 0) longest = NAME_MAX;
  if (name.size() <= static_cast<size_t>(longest)) return prefix + name;
  return prefix + temporary_name::shortForm(tool, pid, n);
}

void keepOwnerAndMode(int fd, const struct stat &replaced) {
  struct stat now;
  if (fstat(fd, &now) != 0) return;
  if (now.st_uid != replaced.st_uid || now.st_gid != replaced.st_gid) {
    // Root keeps both; a user may still give it a group of his own.
    if (fchown(fd, replaced.st_uid, replaced.st_gid) != 0) (void)!fchown(fd, static_cast<uid_t>(-1), replaced.st_gid);
    if (fstat(fd, &now) != 0) return;
  }
  mode_t mode = replaced.st_mode & 07777;
  if (now.st_uid != replaced.st_uid) mode &= ~static_cast<mode_t>(S_ISUID);
  if (now.st_gid != replaced.st_gid) mode &= ~static_cast<mode_t>(S_ISGID);
  (void)!fchmod(fd, mode);
}

}  // namespace tools
