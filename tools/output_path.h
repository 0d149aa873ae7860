// Where an output path leads, for the tools that write files (gp4, cfbtool
// create), and the temporary file that stands in for it until it is whole.
//
// A symbolic link is never replaced: the path is followed link by link, one
// component at a time, so that a link into this process's descriptors
// (/dev/stdout, /dev/fd/1, /proc/self/fd/1: anything that resolves into
// /proc/<pid>/fd) is told apart from a link to a file, and a file is
// replaced where the links lead, not where they start.
#pragma once

#include <sys/stat.h>

#include <string>
#include <vector>

namespace tools {

struct OutputTarget {
  enum class Kind {
    Path,                 // `path`: the output with every link resolved (it may not exist yet)
    OwnDescriptor,        // `descriptor`: one of this process's descriptors
    ForeignDescriptor,    // `path` leads into another process's descriptors
  };
  Kind kind = Kind::Path;
  std::string path;
  int descriptor = -1;
};

// Follows `path`. 0, or the errno value of the failure: ENOENT or ENOTDIR
// for a folder on the way that is missing or is none, ELOOP, ENAMETOOLONG,
// EACCES; EISDIR for a path that ends in '/'.
int resolveOutput(const std::string &path, OutputTarget &target);

// The descriptors open when the tool started, which are the caller's to
// name as outputs (those the tool opens itself are not). Recorded first
// thing in main.
class InheritedDescriptors {
 public:
  static InheritedDescriptors record();
  bool contains(int fd) const;

 private:
  std::vector<int> fds_;
};

// The temporary file beside `target` of attempt `n`: TARGET.part<pid>-<n>,
// or .<tool>-<pid>-<n>.part in the same folder when the long form would not
// fit the file system's longest name (drivers/temporary_name.h).
std::string temporaryBeside(const std::string &target, const char *tool, unsigned n);

// Gives the file open at `fd`, which replaces `replaced`, the replaced
// file's permission bits, and its owner and group where the tool may (as
// root; a group the user is in). A set-user or set-group bit is dropped when
// the owner or group could not be kept.
void keepOwnerAndMode(int fd, const struct stat &replaced);

}  // namespace tools
