// cfbtool: lists the entries of a compound document and prints its streams.
//
//   cfbtool list FILE...       every entry below the root, depth first:
//                              "storage - PATH" or "stream SIZE PATH"
//                              (with several files, each under "FILE:")
//   cfbtool cat FILE PATH...   the bytes of each stream on standard output
//   cfbtool create OUT PATH... a new document holding the files and
//                              directories (tools/cfbtool_create.cpp)
//
// PATH joins the names from the root with '/'. Bytes below 0x20 or above
// 0x7E, '/' and '\' are written as \xNN (as in \x05SummaryInformation), and
// read back the same way; a PATH given in UTF-8 finds the Latin-1 names that
// `create` stores (caf\xE9 and café name the same stream). Children are
// listed in case-blind name order.
//
// Damage is never passed over: `list` names every storage whose entries
// cannot all be read (and every entry linked twice or of an unknown type),
// lists what it can, and exits 1; `cat` fails on a stream that cannot be
// read in full.
#include <ibgp4/ibgp4.h>

#include "tools/cfbtool_create.h"
#include "tools/output_path.h"

#include <fcntl.h>
#include <getopt.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <unordered_set>
#include <vector>

namespace {

struct Child {
  std::string name;
  int32_t type;
  uint32_t size;
  uint32_t entry;
};

[[noreturn]] void Fail(const std::string &message) {
  std::fflush(stdout);
  std::fprintf(stderr, "cfbtool: %s\n", message.c_str());
  std::exit(1);
}

std::string Escape(const std::string &name) {
  std::string out;
  for (unsigned char c : name) {
    if (c < 0x20 || c > 0x7E || c == '/' || c == '\\') {
      char hex[5];
      std::snprintf(hex, sizeof hex, "\\x%02X", c);
      out += hex;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// A two-byte UTF-8 sequence of U+0080 to U+00FF at `at`: the Latin-1 byte
// it stands for, or -1.
int Latin1At(const std::string &text, size_t at) {
  const unsigned char lead = static_cast<unsigned char>(text[at]);
  if ((lead != 0xC2 && lead != 0xC3) || at + 1 >= text.size()) return -1;
  const unsigned char next = static_cast<unsigned char>(text[at + 1]);
  if ((next & 0xC0) != 0x80) return -1;
  return (lead & 0x03) << 6 | (next & 0x3F);
}

std::vector<std::string> SplitPath(const std::string &path) {
  std::vector<std::string> parts(1);
  for (size_t i = 0; i < path.size(); ++i) {
    if (path[i] == '/') {
      parts.emplace_back();
    } else if (Latin1At(path, i) >= 0) {
      parts.back() += static_cast<char>(Latin1At(path, i));
      ++i;
    } else if (path[i] == '\\' && i + 3 < path.size() && path[i + 1] == 'x' &&
               HexDigit(path[i + 2]) >= 0 && HexDigit(path[i + 3]) >= 0) {
      parts.back() += static_cast<char>(HexDigit(path[i + 2]) * 16 + HexDigit(path[i + 3]));
      i += 3;
    } else {
      parts.back() += path[i];
    }
  }
  return parts;
}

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

// ---- What is damaged ------------------------------------------------------------
//
// The library says only that a document cannot be opened; the tool reads
// the header and the tables it names itself, with the library's rules
// (version 3: 512-byte sectors, 64-byte mini sectors), to say what is wrong.

constexpr uint32_t kSector = 512;
constexpr uint32_t kLastRegularSector = 0xFFFFFFFAu;  // above: the format's special values
constexpr uint32_t kChainEnd = 0xFFFFFFFEu;

uint32_t Word32(const std::vector<unsigned char> &bytes, size_t at) {
  return bytes[at] | bytes[at + 1] << 8 | bytes[at + 2] << 16 | static_cast<uint32_t>(bytes[at + 3]) << 24;
}
uint16_t Word16(const std::vector<unsigned char> &bytes, size_t at) {
  return static_cast<uint16_t>(bytes[at] | bytes[at + 1] << 8);
}

// The file a damage message looks into: its size and its sectors.
class RawDocument {
 public:
  explicit RawDocument(const char *file) : fd_(open(file, O_RDONLY | O_CLOEXEC)) {
    struct stat info;
    size_ = fd_ >= 0 && fstat(fd_, &info) == 0 ? static_cast<uint64_t>(info.st_size) : 0;
  }
  ~RawDocument() {
    if (fd_ >= 0) close(fd_);
  }
  RawDocument(const RawDocument &) = delete;
  RawDocument &operator=(const RawDocument &) = delete;

  uint64_t size() const { return size_; }
  // Sector n lies at byte (n + 1) * 512, after the header's own sector.
  bool holds(uint32_t sector) const { return (uint64_t{sector} + 2) * kSector <= size_; }
  bool read(uint64_t at, size_t count, std::vector<unsigned char> &bytes) const {
    bytes.assign(count, 0);
    return fd_ >= 0 && pread(fd_, bytes.data(), count, static_cast<off_t>(at)) == static_cast<ssize_t>(count);
  }
  bool sector(uint32_t n, std::vector<unsigned char> &bytes) const {
    return holds(n) && read((uint64_t{n} + 1) * kSector, kSector, bytes);
  }
  std::string outside(const std::string &what, uint32_t n) const {
    return what + " " + std::to_string(n) + " is outside the file (it would end at byte " +
           std::to_string((uint64_t{n} + 2) * kSector) + "; the file has " + std::to_string(size_) + ")";
  }

 private:
  int fd_;
  uint64_t size_ = 0;
};

// The sectors of a chain through the FAT, or in `problem` why it cannot be
// followed.
std::vector<uint32_t> Chain(const RawDocument &file, const std::vector<uint32_t> &fat, uint32_t first,
                            const std::string &what, std::string &problem) {
  std::vector<uint32_t> sectors;
  for (uint32_t at = first; at != kChainEnd;) {
    if (at > kLastRegularSector) {
      problem = "the chain of the " + what + " holds the special value " + std::to_string(at) + " where a sector belongs";
    } else if (!file.holds(at)) {
      problem = file.outside("sector", at) + ", on the chain of the " + what;
    } else if (at >= fat.size()) {
      problem = "sector " + std::to_string(at) + ", on the chain of the " + what + ", is beyond the FAT";
    } else if (sectors.size() > fat.size()) {
      problem = "the chain of the " + what + " runs in a circle";
    }
    if (!problem.empty()) return sectors;
    sectors.push_back(at);
    at = fat[at];
  }
  return sectors;
}

// The FAT, read from the sectors the header and the DIFAT list; "" or the
// damage in `problem`.
std::vector<uint32_t> ReadRawFat(const RawDocument &file, const std::vector<unsigned char> &header,
                                 std::string &problem) {
  const uint32_t count = Word32(header, 44);
  std::vector<uint32_t> list;
  for (uint32_t i = 0; i < count && i < 109; ++i) list.push_back(Word32(header, 76 + 4 * i));
  std::vector<unsigned char> bytes;
  uint32_t difat = Word32(header, 68);
  for (uint32_t k = 0; list.size() < count && k < Word32(header, 72); ++k) {
    if (!file.sector(difat, bytes)) {
      problem = file.outside("DIFAT sector", difat);
      return {};
    }
    for (size_t i = 0; i < 127 && list.size() < count; ++i) list.push_back(Word32(bytes, 4 * i));
    difat = Word32(bytes, 508);
  }
  if (list.size() < count) {
    problem = "the header counts " + std::to_string(count) + " FAT sectors, but the DIFAT lists " +
              std::to_string(list.size());
    return {};
  }
  std::vector<uint32_t> fat;
  for (uint32_t sector : list) {
    if (!file.sector(sector, bytes)) {
      problem = file.outside("FAT sector", sector);
      return {};
    }
    for (size_t i = 0; i < kSector / 4; ++i) fat.push_back(Word32(bytes, 4 * i));
  }
  return fat;
}

// What is damaged in a document whose signature is right, or "" when the
// tool finds nothing (the library's reading is then the only judge).
std::string DescribeDamage(const char *file) {
  RawDocument raw(file);
  std::vector<unsigned char> header;
  if (raw.size() < kSector || !raw.read(0, kSector, header))
    return "the header is cut short (" + std::to_string(raw.size()) + " of 512 bytes)";
  if (Word16(header, 28) != 0xFFFE) return "the header's byte order mark is not 0xFFFE";
  if (Word16(header, 30) != 9)
    return "the header gives sectors of 2^" + std::to_string(Word16(header, 30)) +
           " bytes; documents of version 3, with sectors of 512 bytes, are read";
  if (Word16(header, 32) != 6 || Word32(header, 56) != 4096)
    return "the header gives a mini stream layout other than 64-byte mini sectors below 4096 bytes";
  const uint32_t fatSectors = Word32(header, 44);
  if (fatSectors == 0) return "the header lists no FAT sector";
  if (fatSectors > raw.size() / kSector)
    return "the header counts " + std::to_string(fatSectors) + " FAT sectors, more than the file holds";
  std::string problem;
  const std::vector<uint32_t> fat = ReadRawFat(raw, header, problem);
  if (!problem.empty()) return problem;
  if (Word32(header, 64) > 0) Chain(raw, fat, Word32(header, 60), "MiniFAT", problem);
  if (!problem.empty()) return problem;
  const std::vector<uint32_t> directory = Chain(raw, fat, Word32(header, 48), "directory", problem);
  if (!problem.empty()) return problem;
  std::vector<unsigned char> entries;
  if (directory.empty() || !raw.sector(directory[0], entries)) return "the header gives no directory sector";
  if (entries[66] != 5) return "the directory's first entry is not the root (its type is " + std::to_string(entries[66]) + ")";
  if (Word32(entries, 120) > 0) Chain(raw, fat, Word32(entries, 116), "mini stream", problem);
  return problem;
}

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
    stream = orxOpen(file, nullptr, ORX_MODE_READ);
    if (!stream) {
      problem = std::string("cannot open ") + file + ": " + std::strerror(errno ? errno : EIO);
      return;
    }
    root = orxOpenStorage(stream, "");
    if (!root) {
      unsigned char signature[8] = {};
      orxSeek(stream, 0, 0);
      const bool looksRight = orxRead(stream, signature, 8) == 8 && std::memcmp(signature, SIGNATURE, 8) == 0;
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

const char kHelpText[] =
    "usage: cfbtool list FILE...\n"
    "       cfbtool cat FILE PATH...\n"
    "       cfbtool create OUT PATH...\n"
    "\n"
    "Lists, prints and makes compound documents (structured storage, version 3).\n"
    "\n"
    "  list FILE...         print every entry below the root, depth first:\n"
    "                       \"storage - PATH\" or \"stream SIZE PATH\"; with several\n"
    "                       files, each listing follows a \"FILE:\" line\n"
    "  cat FILE PATH...     write the bytes of each stream to standard output\n"
    "  create OUT PATH...   write a new document OUT: each directory becomes a\n"
    "                       storage, each file a stream; names in UTF-8 are stored\n"
    "                       as Latin-1 characters, and refused when they cannot be\n"
    "\n"
    "PATH joins the names from the root with '/'; bytes below 0x20 or above 0x7E,\n"
    "'/' and '\\' are written as \\xNN and read back the same way. '--' ends the\n"
    "options, for a PATH that begins with '-'.\n"
    "\n"
    "options:\n"
    "  -h, --help           this text\n"
    "      --version        the tool's version\n"
    "\n"
    "exit status: 0 success, 1 failure, 2 usage error; stopped by a signal,\n"
    "128 + its number (create removes its temporary file first)\n";

// Standard output, flushed: 0, or 1 with the cause when it cannot be written.
int Flushed() {
  if (std::fflush(stdout) == 0 && !std::ferror(stdout)) return 0;
  std::fprintf(stderr, "cfbtool: cannot write the output: %s\n", std::strerror(errno));
  return 1;
}

int Usage(const std::string &problem) {
  std::fprintf(stderr, "cfbtool: %s\nTry 'cfbtool --help' for more information.\n", problem.c_str());
  return 2;
}

// Lists each document; one that cannot be opened is reported and the others
// are still listed. 1 when any failed.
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

}  // namespace

int main(int argc, char **argv) {
  tools::recordInheritedDescriptors();  // before the tool opens any file of its own
  static const option kLongOptions[] = {
      {"help", no_argument, nullptr, 'h'},
      {"version", no_argument, nullptr, 'V'},
      {nullptr, 0, nullptr, 0},
  };
  opterr = 0;
  bool version = false;
  for (int option; (option = getopt_long(argc, argv, "h", kLongOptions, nullptr)) != -1;) {
    if (option == 'h') {
      std::fputs(kHelpText, stdout);
      return Flushed();
    }
    if (option == 'V') {
      version = true;
      continue;
    }
    const std::string word = argv[optind - 1];
    return Usage("unknown option " +
                 (word.compare(0, 2, "--") == 0 ? word.substr(0, word.find('=')) : std::string("-") + char(optopt)));
  }
  if (version) {
    std::printf("cfbtool %s\n", IBGP4_VERSION);
    return Flushed();
  }
  if (optind >= argc) return Usage("no command given (list, cat or create)");
  const std::string command = argv[optind];
  const std::vector<std::string> operands(argv + optind + 1, argv + argc);
  int status;
  if (command == "list") {
    if (operands.empty()) return Usage("list needs a FILE");
    status = ListAll(operands);
  } else if (command == "cat") {
    if (operands.size() < 2) return Usage("cat needs a FILE and a PATH inside it");
    status = CatAll(operands[0], {operands.begin() + 1, operands.end()});
  } else if (command == "create") {
    if (operands.size() < 2) return Usage("create needs OUT and a PATH to store");
    return CfbtoolCreate(operands);
  } else {
    return Usage("unknown command '" + command + "'");
  }
  if (std::fflush(stdout) != 0 || std::ferror(stdout)) Fail(std::string("cannot write the output: ") + std::strerror(errno));
  return status;
}
