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
#include <ibgp4/ibgp4.h>

#include "tools/cfbtool_create.h"

#include <getopt.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <set>
#include <string>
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

std::vector<Child> Children(void *storage, const std::string &where) {
  std::vector<Child> children;
  if (orxListStorage(storage, Collect, reinterpret_cast<intptr_t>(&children)) < 0) {
    Fail("damaged compound document: cannot list " + (where.empty() ? std::string("the root") : where));
  }
  children.erase(std::remove_if(children.begin(), children.end(),
                                [](const Child &c) {
                                  return c.type != ORX_ENTRY_STORAGE && c.type != ORX_ENTRY_STREAM;
                                }),
                 children.end());
  return children;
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
      problem = std::string(file) + (looksRight ? ": damaged compound document" : ": not a compound document");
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

void List(void *storage, const std::string &prefix, std::set<uint32_t> &seen) {
  std::vector<Child> children = Children(storage, prefix);
  std::sort(children.begin(), children.end(), NameLess);
  for (const Child &c : children) {
    const std::string path = prefix.empty() ? Escape(c.name) : prefix + "/" + Escape(c.name);
    if (!seen.insert(c.entry).second) Fail("damaged compound document: " + path + " is linked twice");
    if (c.type == ORX_ENTRY_STREAM) {
      std::printf("stream %u %s\n", c.size, path.c_str());
      continue;
    }
    std::printf("storage - %s\n", path.c_str());
    void *sub = orxOpenStorage(storage, c.name.c_str());
    if (!sub) Fail("damaged compound document: cannot open " + path);
    List(sub, path, seen);
    orxCloseStorage(sub);
  }
}

// Storages opened for `cat`, by path, with their children, so that many
// paths in one storage list it only once.
class Storages {
 public:
  explicit Storages(void *root) { storages_[""] = {root, {}, false, {}}; }
  ~Storages() {
    for (auto it = order_.rbegin(); it != order_.rend(); ++it) orxCloseStorage(storages_[*it].handle);
  }
  Storages(const Storages &) = delete;
  Storages &operator=(const Storages &) = delete;

  // The storage at the first `count` parts of `parts`, or null.
  void *Open(const std::vector<std::string> &parts, size_t count, const std::string &path) {
    std::string key;
    void *storage = storages_[""].handle;
    for (size_t i = 0; i < count; ++i) {
      const std::string parent = key;
      key += (i ? "/" : "") + Fold(parts[i]);
      auto found = storages_.find(key);
      if (found != storages_.end()) {
        storage = found->second.handle;
        continue;
      }
      const Child *c = Lookup(parent, parts[i], path);
      void *sub = c && c->type == ORX_ENTRY_STORAGE ? orxOpenStorage(storage, parts[i].c_str()) : nullptr;
      if (!sub) return nullptr;
      storages_[key] = {sub, {}, false, {}};
      order_.push_back(key);
      storage = sub;
    }
    return storage;
  }

  // The child that opening `name` in the storage at `key` finds: the first
  // case-blind match in the order of the listing.
  const Child *Lookup(const std::string &key, const std::string &name, const std::string &path) {
    Entry &e = storages_[key];
    if (!e.listed) {
      e.children = Children(e.handle, path);
      for (size_t i = 0; i < e.children.size(); ++i) e.byName.emplace(Fold(e.children[i].name), i);
      e.listed = true;
    }
    auto found = e.byName.find(Fold(name));
    return found == e.byName.end() ? nullptr : &e.children[found->second];
  }

  static std::string Fold(const std::string &name) {
    std::string folded = name;
    for (char &c : folded) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
    }
    return folded;
  }

 private:
  struct Entry {
    void *handle;
    std::vector<Child> children;
    bool listed;
    std::map<std::string, size_t> byName;  // first child of each folded name
  };
  std::map<std::string, Entry> storages_;
  std::vector<std::string> order_;
};

void Cat(Storages &storages, const std::string &path) {
  const std::vector<std::string> parts = SplitPath(path);
  void *storage = storages.Open(parts, parts.size() - 1, path);
  std::string key;
  for (size_t i = 0; i + 1 < parts.size(); ++i) key += (i ? "/" : "") + Storages::Fold(parts[i]);
  const Child *c = storage ? storages.Lookup(key, parts.back(), path) : nullptr;
  if (c && c->type == ORX_ENTRY_STORAGE) Fail(path + " is a storage, not a stream; cfbtool list shows its entries");
  if (!c || c->type != ORX_ENTRY_STREAM) Fail("no stream " + path);
  void *stream = orxOpenStream(storage, parts.back().c_str());
  if (!stream) Fail("cannot open stream " + path);
  static std::vector<char> buffer(1 << 16);
  uint64_t total = 0;
  for (;;) {
    const int32_t got = orxRead(stream, buffer.data(), static_cast<int32_t>(buffer.size()));
    if (got <= 0) break;
    std::fwrite(buffer.data(), 1, static_cast<size_t>(got), stdout);
    total += static_cast<uint32_t>(got);
  }
  orxCloseStream(stream);
  if (total != c->size) Fail("damaged compound document: stream " + path + " is short");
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
    std::set<uint32_t> seen;
    List(document.root, "", seen);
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
