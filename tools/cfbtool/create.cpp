// cfbtool create OUT PATH...: packs files and directories into a new compound
// document through the library's writer. Each PATH becomes an entry of the
// root named after its last component: a directory a storage holding its
// entries (in byte order of their names), a file a stream holding its bytes.
//
// File names are taken as UTF-8 and stored as the Latin-1 characters they
// are (the document's names hold 8-bit characters, each written as the UTF-16
// unit of the same value, so readers see "café" as written). Names are
// refused, before anything is written, when they hold a character Latin-1
// has not, when they have more than 31 characters, or when two entries of one
// storage would have names that differ at most in case (readers find entries
// case-blind); so is a tree whose document would pass the writer's 2 GiB
// limit. Nothing is left behind when the document cannot be made, also when
// a signal ends the tool, and an existing OUT is replaced only by a complete
// document.
#include "tools/cfbtool/create.h"

#include <ibgp4/ibgp4.h>

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "tools/cfbtool/layout.h"
#include "tools/ending_signal.h"
#include "tools/output_path.h"

namespace {

constexpr size_t kMaxName = 31;
constexpr uint64_t kMaxStream = 0x7FFFFFFF;  // stream positions are signed 32-bit

struct Node {
  std::string name;    // as stored: Latin-1
  std::string source;  // file system path
  bool storage = false;
  std::vector<Node> children;
};

// What the tree holds, gathered while it is scanned: the document's counts,
// and the files read, to tell whether OUT is one of them.
struct Scanned {
  cfbtool::DocumentCounts counts;
  std::vector<std::pair<dev_t, ino_t>> files;
};

struct Failure {
  std::string message;
};

// ": <the system's reason>" when a failed call left one in errno.
std::string Reason() { return errno != 0 ? std::string(": ") + std::strerror(errno) : std::string(); }

// Case-blind form of a Latin-1 name: ASCII letters and the Latin-1 capitals
// (0xC0 to 0xDE but the multiplication sign) in lower case, as readers that
// compare case-blind over all of Unicode fold them.
std::string Folded(const std::string &name) {
  std::string out = name;
  for (char &c : out) {
    const unsigned char u = static_cast<unsigned char>(c);
    if ((u >= 'A' && u <= 'Z') || (u >= 0xC0 && u <= 0xDE && u != 0xD7)) c = static_cast<char>(u + 32);
  }
  return out;
}

// The name as UTF-8, for messages: Latin-1 bytes widened.
std::string Shown(const std::string &name) {
  std::string out;
  for (char c : name) {
    const unsigned char u = static_cast<unsigned char>(c);
    if (u < 0x80) {
      out += c;
    } else {
      out += static_cast<char>(0xC0 | (u >> 6));
      out += static_cast<char>(0x80 | (u & 0x3F));
    }
  }
  return out;
}

// Decodes the UTF-8 character at text[at] into `point` and its byte count
// into `length`; false for bytes that are not UTF-8 (a stray continuation
// byte, a cut sequence, an overlong form, a surrogate).
bool DecodeUtf8(const std::string &text, size_t at, uint32_t &point, size_t &length) {
  const unsigned char lead = static_cast<unsigned char>(text[at]);
  length = lead < 0x80 ? 1 : lead >= 0xC2 && lead <= 0xDF ? 2 : lead >= 0xE0 && lead <= 0xEF ? 3
         : lead >= 0xF0 && lead <= 0xF4 ? 4 : 0;
  if (length == 0 || at + length > text.size()) return false;
  point = length == 1 ? lead : length == 2 ? lead & 0x1F : length == 3 ? lead & 0x0F : lead & 0x07;
  for (size_t k = 1; k < length; ++k) {
    const unsigned char next = static_cast<unsigned char>(text[at + k]);
    if ((next & 0xC0) != 0x80) return false;
    point = point << 6 | (next & 0x3F);
  }
  const bool overlong = (length == 3 && point < 0x800) || (length == 4 && point < 0x10000);
  return !overlong && !(point >= 0xD800 && point <= 0xDFFF) && point <= 0x10FFFF;
}

// The text with every byte that is not part of valid UTF-8 written as \xNN,
// so that a message never shows a garbled name.
std::string Printable(const std::string &text) {
  std::string out;
  for (size_t i = 0; i < text.size();) {
    uint32_t point;
    size_t length;
    if (DecodeUtf8(text, i, point, length)) {
      out += text.substr(i, length);
      i += length;
    } else {
      char hex[5];
      std::snprintf(hex, sizeof hex, "\\x%02X", static_cast<unsigned char>(text[i]));
      out += hex;
      ++i;
    }
  }
  return out;
}

// Turns a UTF-8 file name into the Latin-1 name the document stores; false,
// with the reason, for a name that is not UTF-8, holds a character above
// U+00FF, or one of the four the format forbids in names.
bool StoredName(const std::string &utf8, std::string &stored, std::string &why) {
  stored.clear();
  const size_t forbidden = utf8.find_first_of("/\\:!");
  if (forbidden != std::string::npos) {
    why = std::string("holds '") + utf8[forbidden] +
          "', which a compound document name may not hold ('/', '\\', ':' and '!' are not allowed)";
    return false;
  }
  for (size_t i = 0; i < utf8.size();) {
    uint32_t point;
    size_t length;
    if (!DecodeUtf8(utf8, i, point, length)) {
      why = "is not valid UTF-8";
      return false;
    }
    if (point > 0xFF) {
      char code[16];
      std::snprintf(code, sizeof code, "U+%04X", point);
      why = "holds " + utf8.substr(i, length) + " (" + code +
            "), which a compound document name here cannot hold: its names are Latin-1";
      return false;
    }
    stored += static_cast<char>(point);
    i += length;
  }
  return true;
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
      throw Failure{n.source + ": the name '" + Shown(n.name) + "' has " + std::to_string(n.name.size()) +
                    " characters; names have at most 31"};
    }
    const auto found = seen.emplace(Folded(n.name), n.source);
    if (!found.second) {
      throw Failure{n.source + ": the name '" + Shown(n.name) + "' is already taken in " +
                    (where.empty() ? std::string("the root") : where) + " by " + found.first->second +
                    " (names are compared case-blind)"};
    }
  }
}

Node Scan(const std::string &source, const std::string &name, int depth, Scanned &scanned) {
  struct stat info;
  if (stat(source.c_str(), &info) != 0) throw Failure{source + ": " + std::strerror(errno)};
  Node node;
  std::string why;
  if (!StoredName(name, node.name, why)) throw Failure{Printable(source) + ": the name '" + Printable(name) + "' " + why};
  node.source = source;
  if (S_ISREG(info.st_mode)) {
    if (static_cast<uint64_t>(info.st_size) > kMaxStream) {
      throw Failure{source + ": files larger than 2 GiB - 1 byte do not fit a stream"};
    }
    cfbtool::AddStream(scanned.counts, static_cast<uint64_t>(info.st_size));
    scanned.files.emplace_back(info.st_dev, info.st_ino);
    return node;
  }
  if (!S_ISDIR(info.st_mode)) throw Failure{source + ": neither a file nor a directory"};
  // A storage below another one for every directory level; a link back up
  // the tree would go on for ever.
  if (depth > 64) throw Failure{source + ": directories nested too deeply"};
  node.storage = true;
  scanned.counts.entries += 1;
  DIR *dir = opendir(source.c_str());
  if (!dir) throw Failure{source + ": " + std::strerror(errno)};
  std::vector<std::string> names;
  while (const dirent *entry = readdir(dir)) {
    const std::string child = entry->d_name;
    if (child != "." && child != "..") names.push_back(child);
  }
  closedir(dir);
  std::sort(names.begin(), names.end());
  for (const std::string &child : names)
    node.children.push_back(Scan(source + "/" + child, child, depth + 1, scanned));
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
  int writeError = 0;
  for (size_t got; ok && (got = std::fread(buffer.data(), 1, buffer.size(), in)) > 0;) {
    errno = 0;
    ok = orxWrite(stream, buffer.data(), static_cast<int32_t>(got)) == static_cast<int32_t>(got);
    if (!ok) writeError = errno;
  }
  const int readError = std::ferror(in) ? (errno ? errno : EIO) : 0;
  std::fclose(in);
  orxCloseStream(stream);
  if (readError) throw Failure{"cannot read " + node.source + ": " + std::strerror(readError)};
  if (!ok) {
    errno = writeError;
    throw Failure{node.source + ": writing its stream failed" + Reason()};
  }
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

// The temporary file a signal removes before it ends the tool; null while
// there is none. Published with the stop signals blocked, so that the handler
// never removes a name this process did not create.
std::atomic<const char *> temporaryInFlight{nullptr};

constexpr int kEndingSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGALRM, SIGUSR1, SIGUSR2, SIGXCPU, SIGPIPE};

sigset_t EndingSignals() {
  sigset_t set;
  sigemptyset(&set);
  for (int signal : kEndingSignals) sigaddset(&set, signal);
  return set;
}

// Async-signal-safe: unlink(2), then the signal's own default action, so that
// the tool ends as the signal asked (exit status 128 + the signal's number).
void OnEndingSignal(int signal) {
  if (const char *path = temporaryInFlight.load()) unlink(path);
  tools::endBySignal(signal);
}

void InstallSignalHandlers() {
  struct sigaction action {};
  action.sa_handler = OnEndingSignal;
  action.sa_mask = EndingSignals();
  for (int signal : kEndingSignals) {
    // A signal ignored by whoever started the tool (nohup) stays ignored.
    struct sigaction old {};
    if (sigaction(signal, nullptr, &old) == 0 && old.sa_handler == SIG_IGN) continue;
    sigaction(signal, &action, nullptr);
  }
  // Past a file size limit, a write fails with EFBIG and is reported.
  signal(SIGXFSZ, SIG_IGN);
}

// Blocks the ending signals while it lives.
class SignalsHeld {
 public:
  SignalsHeld() {
    const sigset_t set = EndingSignals();
    sigprocmask(SIG_BLOCK, &set, &saved_);
  }
  ~SignalsHeld() { sigprocmask(SIG_SETMASK, &saved_, nullptr); }
  SignalsHeld(const SignalsHeld &) = delete;
  SignalsHeld &operator=(const SignalsHeld &) = delete;

 private:
  sigset_t saved_;
};

// Makes a new empty file beside `target`, named after it and this process
// (or, for a long name, .cfbtool-<pid>-<n>.part), gives its name in `name`
// and publishes it for the signal handler; false with errno set when none
// can be made. A file it replaces passes on its mode (the new file is
// private until then).
bool CreateTemporary(const std::string &target, const struct stat *replaced, std::string &name) {
  SignalsHeld held;
  for (unsigned attempt = 0; attempt < 100; ++attempt) {
    name = tools::temporaryBeside(target, "cfbtool", attempt);
    const int fd = open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, replaced ? 0600 : 0666);
    if (fd >= 0) {
      if (replaced) tools::keepOwnerAndMode(fd, *replaced);
      close(fd);
      temporaryInFlight = name.c_str();
      return true;
    }
    if (errno != EEXIST) return false;
  }
  return false;
}

// Gives the temporary file OUT's name, or removes it; either way the signal
// handler has nothing left to remove.
bool FinishTemporary(const std::string &temporary, const std::string &out, bool keep, std::string &why) {
  SignalsHeld held;
  bool renamed = keep && rename(temporary.c_str(), out.c_str()) == 0;
  if (keep && !renamed) why = "cannot replace " + out + ": " + std::strerror(errno);
  if (!renamed) unlink(temporary.c_str());
  temporaryInFlight = nullptr;
  return renamed;
}

// Whether the file `info` describes is one of the files the document would read.
bool IsAnInput(const struct stat &info, const Scanned &scanned) {
  return std::find(scanned.files.begin(), scanned.files.end(), std::make_pair(info.st_dev, info.st_ino)) !=
         scanned.files.end();
}

// Where the document goes: a file replaced (or made) at `target`, through a
// temporary file beside it; or a descriptor of the caller's that a link
// such as /dev/stdout leads to, which gets the document written elsewhere
// first and then copied where it stands.
struct Destination {
  std::string target;      // the output's path with its links resolved
  int descriptor = -1;     // or the descriptor, written in place
  bool exists = false;     // target: a file to replace
  struct stat existing {};
};

// Resolves OUT and refuses what cfbtool does not write: anything but a
// regular file (a device, a FIFO, a folder), a file of another process, one
// of the files to store. Throws the message.
Destination Choose(const std::string &out, const Scanned &scanned, const tools::InheritedDescriptors &inherited) {
  tools::OutputTarget target;
  const int error = tools::resolveOutput(out, target);
  if (error != 0) throw Failure{"cannot create " + out + ": " + std::strerror(error)};
  Destination destination;
  struct stat info;
  if (target.kind == tools::OutputTarget::Kind::ForeignDescriptor)
    throw Failure{out + " leads to a file another process has open (" + target.path + "); not writing through it"};
  if (target.kind == tools::OutputTarget::Kind::OwnDescriptor) {
    const int fd = target.descriptor;
    const int flags = fcntl(fd, F_GETFL);
    if (!inherited.contains(fd) || flags < 0 || fstat(fd, &info) != 0)
      throw Failure{"cannot write " + out + ": descriptor " + std::to_string(fd) + " is not open"};
    if ((flags & O_ACCMODE) == O_RDONLY)
      throw Failure{"cannot write " + out + ": descriptor " + std::to_string(fd) + " is open for reading only"};
    if (!S_ISREG(info.st_mode))
      throw Failure{out + " leads to descriptor " + std::to_string(fd) + ", which is not a regular file; not writing to it"};
    if (IsAnInput(info, scanned)) throw Failure{out + " is one of the files to store; not replacing it"};
    destination.descriptor = fd;
    return destination;
  }
  destination.target = target.path;
  if (stat(target.path.c_str(), &info) != 0) return destination;
  if (!S_ISREG(info.st_mode)) throw Failure{out + " exists and is not a regular file; not replacing it"};
  if (IsAnInput(info, scanned)) throw Failure{out + " is one of the files to store; not replacing it"};
  destination.exists = true;
  destination.existing = info;
  return destination;
}

std::string ScratchFolder() {
  const char *folder = std::getenv("TMPDIR");
  return folder && *folder ? folder : "/tmp";
}

// Where the document is written before it is complete: beside the target,
// or for a descriptor in $TMPDIR (or /tmp).
std::string TemporaryTarget(const Destination &destination) {
  return destination.descriptor < 0 ? destination.target : ScratchFolder() + "/cfbtool";
}

// Copies the finished document to the descriptor, where it stands.
bool CopyToDescriptor(const std::string &document, int fd, std::string &why) {
  const int in = open(document.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) {
    why = "cannot read back the document from " + document + ": " + std::strerror(errno);
    return false;
  }
  std::vector<char> buffer(1 << 16);
  bool copied = true;
  for (;;) {
    const ssize_t got = read(in, buffer.data(), buffer.size());
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) {
      if (got < 0) why = "cannot read back the document from " + document + ": " + std::strerror(errno);
      copied = got == 0;
      break;
    }
    for (ssize_t done = 0; done < got;) {
      const ssize_t n = write(fd, buffer.data() + done, static_cast<size_t>(got - done));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        why = std::string("cannot write descriptor ") + std::to_string(fd) + ": " + std::strerror(n < 0 ? errno : EIO);
        close(in);
        return false;
      }
      done += n;
    }
  }
  close(in);
  return copied;
}

}  // namespace

int CfbtoolCreate(const std::vector<std::string> &arguments, const tools::InheritedDescriptors &inherited) {
  const std::string out = arguments[0];
  Node root;
  root.storage = true;
  Scanned scanned;
  try {
    for (size_t i = 1; i < arguments.size(); ++i)
      root.children.push_back(Scan(arguments[i], BaseName(arguments[i]), 0, scanned));
    CheckNames(root.children, "");
  } catch (const Failure &f) {
    std::fprintf(stderr, "cfbtool: %s\n", f.message.c_str());
    return 1;
  }
  // The writer's offsets are signed 32-bit: a larger document would fail
  // after most of it was written.
  const uint64_t bytes = cfbtool::DocumentBytes(scanned.counts);
  if (bytes == 0 || bytes > cfbtool::kMaxDocumentBytes) {
    std::fprintf(stderr,
                 "cfbtool: the files need a document of %llu bytes; a compound document holds at most %llu "
                 "(2 GiB - 512)\n",
                 static_cast<unsigned long long>(bytes), static_cast<unsigned long long>(cfbtool::kMaxDocumentBytes));
    return 1;
  }

  // The document is written beside where OUT leads and renamed over it once
  // complete, so a failure leaves an existing OUT as it was; a link is never
  // replaced. Anything but a regular file (a device, a fifo, a folder) is not
  // written to, nor is one of the inputs.
  Destination destination;
  try {
    destination = Choose(out, scanned, inherited);
  } catch (const Failure &f) {
    std::fprintf(stderr, "cfbtool: %s\n", f.message.c_str());
    return 1;
  }
  InstallSignalHandlers();
  std::string temporary;
  if (!CreateTemporary(TemporaryTarget(destination), destination.exists ? &destination.existing : nullptr,
                       temporary)) {
    const std::string made = destination.descriptor >= 0 ? "a temporary file in " + ScratchFolder() : out;
    std::fprintf(stderr, "cfbtool: cannot create %s: %s\n", made.c_str(), std::strerror(errno));
    return 1;
  }
  errno = 0;
  void *file = orxOpen(temporary.c_str(), nullptr, ORX_MODE_CREATE | ORX_MODE_WRITE);
  std::string error;
  if (!file) error = "cannot create " + out + Reason();
  void *document = file ? orxCreateStorage(file, nullptr, "Root Entry") : nullptr;
  if (file && !document) error = "cannot start the document in " + out + Reason();
  std::vector<char> buffer(1 << 20);
  if (document) {
    try {
      WriteChildren(file, document, root, buffer);
    } catch (const Failure &f) {
      error = f.message;
    }
    errno = 0;
    if (orxCloseStorage(document) != 0 && error.empty()) error = "writing " + out + " failed" + Reason();
  }
  errno = 0;
  if (file && orxClose(file) != 0 && error.empty()) error = "writing " + out + " failed" + Reason();
  std::string why;
  if (destination.descriptor >= 0) {
    // Written where the descriptor stands, then the temporary file goes.
    if (error.empty() && !CopyToDescriptor(temporary, destination.descriptor, why)) error = why;
    FinishTemporary(temporary, "", false, why);
  } else if (!FinishTemporary(temporary, destination.target, error.empty(), why) && error.empty()) {
    error = why;
  }
  if (!error.empty()) {
    std::fprintf(stderr, "cfbtool: %s\n", error.c_str());
    return 1;
  }
  return 0;
}
