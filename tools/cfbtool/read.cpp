#include "tools/cfbtool/read.h"

#include <ibgp4/ibgp4.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <unordered_set>

#include "tools/cfbtool/damage.h"
#include "tools/cfbtool/names.h"

namespace cfbtool {

[[noreturn]] void Fail(const std::string &message) {
  std::fflush(stdout);
  std::fprintf(stderr, "cfbtool: %s\n", message.c_str());
  std::exit(1);
}

namespace {

struct Child {
  std::string name;
  int32_t type;
  uint32_t size;
  uint32_t entry;
};

// Case-blind order (ASCII letters folded to lower case), then byte order.
bool NameLess(const Child &a, const Child &b) {
  auto fold = [](unsigned char c) { return c >= 'A' && c <= 'Z' ? c + 32 : c; };
  const size_t n = std::min(a.name.size(), b.name.size());
  for (size_t i = 0; i < n; ++i) {
    const int x = fold(a.name[i]), y = fold(b.name[i]);
    if (x != y) return x < y;
  }
  if (a.name.size() != b.name.size()) return a.name.size() < b.name.size();
  return a.name < b.name;
}

int32_t Collect(intptr_t context, const char *name, int32_t type, uint32_t size, uint32_t entry) {
  reinterpret_cast<std::vector<Child> *>(context)->push_back({name, type, size, entry});
  return 0;
}

std::string Where(const std::string &path) { return path.empty() ? std::string("the root") : path; }

// The children of a storage as the library lists them. A listing that met
// damage still holds every child that could be reached.
struct Listing {
  std::vector<Child> children;
  bool damaged = false;
};

Listing ListChildren(void *storage) {
  Listing listing;
  listing.damaged = orxListStorage(storage, Collect, reinterpret_cast<intptr_t>(&listing.children)) < 0;
  return listing;
}

// Damage found while listing: each case is told on standard error as it is
// met, the listing goes on with what can be read, and the exit status is 1.
// Each message names the document, for `list` of several files.
class Problems {
 public:
  explicit Problems(const std::string &file) : file_(file) {}
  void Damaged(const std::string &message) {
    std::fflush(stdout);
    std::fprintf(stderr, "cfbtool: %s: damaged compound document: %s\n", file_.c_str(), message.c_str());
    found_ = true;
  }
  bool found() const { return found_; }

 private:
  std::string file_;
  bool found_ = false;
};

const char kUnreachable[] = ": some of its entries cannot be read (a link to an entry that is missing, "
                            "unreadable or already linked elsewhere)";

// An opened document, or in `problem` why it could not be opened.
struct Document {
  explicit Document(const char *file) {
    struct stat info;
    const int found = stat(file, &info) == 0 ? 0 : errno;
    if (found != 0 || S_ISDIR(info.st_mode)) {
      problem = std::string("cannot open ") + file + ": " + std::strerror(found != 0 ? found : EISDIR);
      return;
    }
    errno = 0;
    // The stream library takes the names "stdin" and "stdout" for the
    // process's own streams; a file of that name is reached by its path.
    const std::string path = std::strcmp(file, "stdin") == 0 || std::strcmp(file, "stdout") == 0
                                 ? std::string("./") + file
                                 : std::string(file);
    stream = orxOpen(path.c_str(), nullptr, ORX_MODE_READ);
    if (!stream) {
      problem = std::string("cannot open ") + file + ": " + std::strerror(errno ? errno : EIO);
      return;
    }
    root = orxOpenStorage(stream, "");
    if (!root) {
      unsigned char signature[8] = {};
      const bool signatureRead = orxSeek(stream, 0, SEEK_SET) == 0 && orxRead(stream, signature, 8) == 8;
      const bool looksRight = signatureRead && std::memcmp(signature, SIGNATURE, 8) == 0;
      // A pipe, a FIFO or a terminal is read in sequence, which the sectors
      // of most documents are not; the damage check would read it again
      // (and wait on a FIFO for a writer that is gone).
      const bool positions = S_ISREG(info.st_mode) || S_ISBLK(info.st_mode);
      if (!positions && !(signatureRead && !looksRight)) {
        problem = std::string(file) +
                  ": cannot read a compound document from a pipe, a FIFO or a terminal: its sectors are read by "
                  "position";
        return;
      }
      if (!looksRight) {
        problem = std::string(file) + ": not a compound document";
        return;
      }
      const std::string damage = DescribeDamage(file);
      problem = std::string(file) + ": damaged compound document: " +
                (damage.empty() ? "its tables or its directory cannot be read" : damage);
    }
  }
  ~Document() {
    if (root) orxCloseStorage(root);
    if (stream) orxClose(stream);
  }
  Document(const Document &) = delete;
  Document &operator=(const Document &) = delete;
  void *stream = nullptr;
  void *root = nullptr;
  std::string problem;
};

// Lists the tree depth first without recursion: one level per open storage,
// each with its sorted children, and one path string that grows and shrinks
// with the walk, so that memory grows linearly with the depth.
void List(void *root, Problems &problems) {
  struct Level {
    void *storage;
    std::vector<Child> children;
    size_t next;
    size_t pathLength;  // the storage's own path in `path`
  };
  std::vector<Level> levels;
  std::string path;
  std::unordered_set<uint32_t> seen;
  auto enter = [&](void *storage) {
    Listing listing = ListChildren(storage);
    if (listing.damaged) problems.Damaged(Where(path) + kUnreachable);
    std::sort(listing.children.begin(), listing.children.end(), NameLess);
    levels.push_back({storage, std::move(listing.children), 0, path.size()});
  };
  enter(root);
  while (!levels.empty()) {
    Level &level = levels.back();
    if (level.next == level.children.size()) {
      if (levels.size() > 1) orxCloseStorage(level.storage);
      levels.pop_back();
      continue;
    }
    const Child c = level.children[level.next++];
    void *parent = level.storage;
    path.resize(level.pathLength);
    if (!path.empty()) path += '/';
    path += Escape(c.name);
    if (!seen.insert(c.entry).second) {
      problems.Damaged(path + " is linked twice");
    } else if (c.type == ORX_ENTRY_STREAM) {
      std::printf("stream %u %s\n", c.size, path.c_str());
    } else if (c.type != ORX_ENTRY_STORAGE) {
      problems.Damaged(path + " is an entry of type " + std::to_string(c.type) + ", neither storage nor stream");
    } else {
      std::printf("storage - %s\n", path.c_str());
      if (void *sub = orxOpenStorage(parent, c.name.c_str())) {
        enter(sub);
      } else {
        problems.Damaged("cannot open " + path);
      }
    }
  }
}

// Storages opened for `cat`, as a tree of the paths asked for, so that many
// paths in one storage open and list it only once. Each node holds one
// name, so memory grows linearly with the depth of a path.
class Storages {
 public:
  explicit Storages(void *root) { nodes_.emplace_back(root); }
  ~Storages() {
    // Children were opened after their parents: close in reverse.
    for (size_t i = nodes_.size(); i-- > 1;) orxCloseStorage(nodes_[i].handle);
  }
  Storages(const Storages &) = delete;
  Storages &operator=(const Storages &) = delete;

  static constexpr size_t kRoot = 0;

  // The storage `name` below node `at`, or a failure naming `path`.
  size_t Open(size_t at, const std::string &name, const std::string &path) {
    const std::string key = Fold(name);
    auto found = nodes_[at].opened.find(key);
    if (found != nodes_[at].opened.end()) return found->second;
    const Child *c = Lookup(at, name);
    if (!c || c->type != ORX_ENTRY_STORAGE) Missing(at, path);
    void *sub = orxOpenStorage(nodes_[at].handle, name.c_str());
    if (!sub) Fail("damaged compound document: cannot open a storage on the way to " + path);
    nodes_.emplace_back(sub);
    nodes_[at].opened.emplace(key, nodes_.size() - 1);
    return nodes_.size() - 1;
  }

  // The child that opening `name` in node `at` finds: the first case-blind
  // match in the order of the listing.
  const Child *Lookup(size_t at, const std::string &name) {
    Node &node = nodes_[at];
    if (!node.listed) {
      Listing listing = ListChildren(node.handle);
      node.children = std::move(listing.children);
      node.damaged = listing.damaged;
      for (size_t i = 0; i < node.children.size(); ++i) node.byName.emplace(Fold(node.children[i].name), i);
      node.listed = true;
    }
    auto found = node.byName.find(Fold(name));
    return found == node.byName.end() ? nullptr : &node.children[found->second];
  }

  // Fails for a path that names no stream; where the storage holds entries
  // that cannot be read, the path may lie among them.
  [[noreturn]] void Missing(size_t at, const std::string &path) {
    if (nodes_[at].damaged) {
      Fail("damaged compound document: no stream " + path + " among the entries that can be read");
    }
    Fail("no stream " + path);
  }

  void *Handle(size_t at) const { return nodes_[at].handle; }

  static std::string Fold(const std::string &name) {
    std::string folded = name;
    for (char &c : folded) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
    }
    return folded;
  }

 private:
  struct Node {
    explicit Node(void *storage) : handle(storage) {}
    void *handle;
    bool listed = false;
    bool damaged = false;
    std::vector<Child> children;
    std::map<std::string, size_t> byName;  // first child of each folded name
    std::map<std::string, size_t> opened;  // nodes of the storages opened here
  };
  std::vector<Node> nodes_;
};

constexpr int32_t kMiniSectorBytes = 64;

void Cat(Storages &storages, const std::string &path) {
  const std::vector<std::string> parts = SplitPath(path);
  size_t at = Storages::kRoot;
  for (size_t i = 0; i + 1 < parts.size(); ++i) at = storages.Open(at, parts[i], path);
  const Child *c = storages.Lookup(at, parts.back());
  if (c && c->type == ORX_ENTRY_STORAGE) Fail(path + " is a storage, not a stream; cfbtool list shows its entries");
  if (!c || c->type != ORX_ENTRY_STREAM) storages.Missing(at, path);
  const uint32_t size = c->size;
  void *stream = orxOpenStream(storages.Handle(at), parts.back().c_str());
  if (!stream) Fail("cannot open stream " + path);
  static std::vector<char> buffer(1 << 16);
  uint64_t total = 0;
  // A read that meets damage takes nothing; the bytes before the damaged
  // sector still come out, read a mini sector (64 bytes, which divides every
  // sector) at a time once a large read has failed.
  int32_t piece = static_cast<int32_t>(buffer.size());
  for (;;) {
    const int32_t got = orxRead(stream, buffer.data(), piece);
    if (got < 0 && piece > kMiniSectorBytes) {
      piece = kMiniSectorBytes;
      continue;
    }
    if (got < 0) {
      std::fflush(stdout);
      orxCloseStream(stream);
      Fail("damaged compound document: stream " + path + " cannot be read after byte " + std::to_string(total) +
           " of " + std::to_string(size));
    }
    if (got == 0) break;
    std::fwrite(buffer.data(), 1, static_cast<size_t>(got), stdout);
    total += static_cast<uint32_t>(got);
  }
  orxCloseStream(stream);
  if (total != size) Fail("damaged compound document: stream " + path + " is short");
}

}  // namespace

int ListAll(const std::vector<std::string> &files) {
  int status = 0;
  for (size_t i = 0; i < files.size(); ++i) {
    Document document(files[i].c_str());
    if (!document.problem.empty()) {
      std::fflush(stdout);
      std::fprintf(stderr, "cfbtool: %s\n", document.problem.c_str());
      status = 1;
      continue;
    }
    if (files.size() > 1) std::printf("%s%s:\n", i > 0 ? "\n" : "", files[i].c_str());
    Problems problems(files[i]);
    List(document.root, problems);
    if (problems.found()) status = 1;
  }
  return status;
}

int CatAll(const std::string &file, const std::vector<std::string> &paths) {
  Document document(file.c_str());
  if (!document.problem.empty()) Fail(document.problem);
  Storages storages(document.root);
  for (const std::string &path : paths) Cat(storages, path);
  return 0;
}

}  // namespace cfbtool
