// cfbtool create OUT PATH...: packs files and directories into a new compound
// document through the library's writer. Each PATH becomes an entry of the
// root named after its last component: a directory a storage holding its
// entries (in byte order of their names), a file a stream holding its bytes.
//
// Names are refused, before anything is written, when they have more than 31
// characters or when two entries of one storage would have names that differ
// at most in case (readers find entries case-blind). Nothing is left behind
// when the document cannot be made, and an existing OUT is replaced only by a
// complete document.
#include "tools/cfbtool_create.h"

#include <ibgp4/ibgp4.h>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

namespace {

constexpr size_t kMaxName = 31;
constexpr uint64_t kMaxStream = 0x7FFFFFFF;  // stream positions are signed 32-bit

struct Node {
  std::string name;
  std::string source;  // file system path
  bool storage = false;
  std::vector<Node> children;
};

struct Failure {
  std::string message;
};

std::string Folded(const std::string &name) {
  std::string out = name;
  for (char &c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  }
  return out;
}

std::string BaseName(std::string path) {
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  const size_t cut = path.rfind('/');
  return cut == std::string::npos ? path : path.substr(cut + 1);
}

// Checks the names of one storage's entries.
void CheckNames(const std::vector<Node> &nodes, const std::string &where) {
  std::map<std::string, std::string> seen;
  for (const Node &n : nodes) {
    if (n.name.empty()) throw Failure{n.source + ": an entry needs a name"};
    if (n.name.size() > kMaxName) {
      throw Failure{n.source + ": the name '" + n.name + "' has " + std::to_string(n.name.size()) +
                    " characters; names have at most 31"};
    }
    const auto found = seen.emplace(Folded(n.name), n.source);
    if (!found.second) {
      throw Failure{n.source + ": the name '" + n.name + "' is already taken in " +
                    (where.empty() ? std::string("the root") : where) + " by " + found.first->second +
                    " (names are compared case-blind)"};
    }
  }
}

Node Scan(const std::string &source, const std::string &name, int depth) {
  struct stat info;
  if (stat(source.c_str(), &info) != 0) throw Failure{source + ": " + std::strerror(errno)};
  Node node;
  node.name = name;
  node.source = source;
  if (S_ISREG(info.st_mode)) {
    if (static_cast<uint64_t>(info.st_size) > kMaxStream) {
      throw Failure{source + ": files larger than 2 GiB - 1 byte do not fit a stream"};
    }
    return node;
  }
  if (!S_ISDIR(info.st_mode)) throw Failure{source + ": neither a file nor a directory"};
  // A storage below another one for every directory level; a link back up
  // the tree would go on for ever.
  if (depth > 64) throw Failure{source + ": directories nested too deeply"};
  node.storage = true;
  DIR *dir = opendir(source.c_str());
  if (!dir) throw Failure{source + ": " + std::strerror(errno)};
  std::vector<std::string> names;
  while (const dirent *entry = readdir(dir)) {
    const std::string child = entry->d_name;
    if (child != "." && child != "..") names.push_back(child);
  }
  closedir(dir);
  std::sort(names.begin(), names.end());
  for (const std::string &child : names) node.children.push_back(Scan(source + "/" + child, child, depth + 1));
  CheckNames(node.children, source);
  return node;
}

void WriteStream(void *storage, const Node &node, std::vector<char> &buffer) {
  void *stream = orxCreateStream(storage, node.name.c_str());
  if (!stream) throw Failure{node.source + ": the library refused the stream '" + node.name + "'"};
  FILE *in = std::fopen(node.source.c_str(), "rb");
  if (!in) {
    orxCloseStream(stream);
    throw Failure{node.source + ": " + std::strerror(errno)};
  }
  bool ok = true;
  for (size_t got; ok && (got = std::fread(buffer.data(), 1, buffer.size(), in)) > 0;) {
    ok = orxWrite(stream, buffer.data(), static_cast<int32_t>(got)) == static_cast<int32_t>(got);
  }
  const bool readError = std::ferror(in) != 0;
  std::fclose(in);
  orxCloseStream(stream);
  if (readError) throw Failure{node.source + ": read error"};
  if (!ok) throw Failure{node.source + ": writing the stream failed"};
}

void WriteChildren(void *file, void *storage, const Node &node, std::vector<char> &buffer) {
  for (const Node &child : node.children) {
    if (!child.storage) {
      WriteStream(storage, child, buffer);
      continue;
    }
    void *sub = orxCreateStorage(file, storage, child.name.c_str());
    if (!sub) throw Failure{child.source + ": the library refused the storage '" + child.name + "'"};
    try {
      WriteChildren(file, sub, child, buffer);
    } catch (...) {
      orxCloseStorage(sub);
      throw;
    }
    orxCloseStorage(sub);
  }
}

// Makes a new empty file beside `target`, named after it and this process,
// and gives its name in `name`; false with errno set when none can be made.
bool CreateTemporary(const std::string &target, std::string &name) {
  for (unsigned attempt = 0; attempt < 100; ++attempt) {
    name = target + ".part" + std::to_string(static_cast<long>(getpid())) + "-" + std::to_string(attempt);
    const int fd = open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd >= 0) {
      close(fd);
      return true;
    }
    if (errno != EEXIST) return false;
  }
  return false;
}

}  // namespace

int CfbtoolCreate(int argc, char **argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: cfbtool create OUT PATH...\n");
    return 2;
  }
  const std::string out = argv[0];
  Node root;
  root.storage = true;
  try {
    for (int i = 1; i < argc; ++i) root.children.push_back(Scan(argv[i], BaseName(argv[i]), 0));
    CheckNames(root.children, "");
  } catch (const Failure &f) {
    std::fprintf(stderr, "cfbtool: %s\n", f.message.c_str());
    return 1;
  }

  // The document is written beside OUT and renamed over it once complete, so
  // a failure leaves an existing OUT as it was. Anything but a regular file
  // (a device, a fifo, a folder) is not replaced.
  struct stat existing;
  if (stat(out.c_str(), &existing) == 0 && !S_ISREG(existing.st_mode)) {
    std::fprintf(stderr, "cfbtool: %s exists and is not a regular file; not replacing it\n", out.c_str());
    return 1;
  }
  std::string temporary;
  if (!CreateTemporary(out, temporary)) {
    std::fprintf(stderr, "cfbtool: cannot create %s: %s\n", out.c_str(), std::strerror(errno));
    return 1;
  }
  void *file = orxOpen(temporary.c_str(), nullptr, ORX_MODE_CREATE | ORX_MODE_WRITE);
  if (!file) {
    std::fprintf(stderr, "cfbtool: cannot create %s: %s\n", out.c_str(), std::strerror(errno));
    unlink(temporary.c_str());
    return 1;
  }
  void *document = orxCreateStorage(file, nullptr, "Root Entry");
  std::string error;
  if (!document) error = "cannot start the document";
  std::vector<char> buffer(1 << 20);
  if (document) {
    try {
      WriteChildren(file, document, root, buffer);
    } catch (const Failure &f) {
      error = f.message;
    }
    if (orxCloseStorage(document) != 0 && error.empty()) error = "writing the document failed";
  }
  if (orxClose(file) != 0 && error.empty()) error = "writing " + out + " failed";
  if (error.empty() && rename(temporary.c_str(), out.c_str()) != 0)
    error = "cannot replace " + out + ": " + std::strerror(errno);
  if (!error.empty()) {
    unlink(temporary.c_str());
    std::fprintf(stderr, "cfbtool: %s\n", error.c_str());
    return 1;
  }
  return 0;
}
