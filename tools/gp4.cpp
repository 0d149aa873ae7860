// gp4: converts GP4 (CALS Type 1, Group 4) drawings to PNG or PBM.
//
// It is an ordinary host of the filter: it loads ibgp4.flt at run time, finds
// the filter's entries through the table that fltLoadPointers hands out, and
// imports with the reference driver cgidrv.flt, which it makes the filter find
// by putting its own folder (and the installed library folder) first on
// LD_LIBRARY_PATH.
#include <dlfcn.h>
#include <fcntl.h>
#include <getopt.h>
#include <limits.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include <ibgp4/ibgp4.h>

namespace {

// ---- Exit codes ------------------------------------------------------------

constexpr int kOk = 0, kFailed = 1, kUsage = 2;

constexpr int32_t kEscape = 61;
constexpr int32_t kDamaged = 21;  // damaged image data, or data that ends early
constexpr size_t kFieldLimit = FILTER_STRING_SIZE - 1;  // longest name the filter takes

// ---- Signals -----------------------------------------------------------------
//
// SIGINT, SIGTERM and SIGHUP ask the conversions to stop: the filter is told
// at its next poll, each image in flight is dropped by the driver, and the
// tool ends by the same signal (exit status 130, 143, 129 in a shell). A
// second one of them, and any other signal that ends a process, ends the tool
// at once, after the handler has removed the temporary files of the images in
// flight.

// The first stop signal received, or 0. Read by every worker, written only by
// the handler: lock-free, so that the handler may store it.
std::atomic<int> interrupted{0};
static_assert(std::atomic<int>::is_always_lock_free, "the signal handler stores the flag");

// A pipe the handler writes one byte to, so that a worker waiting for input
// (a FIFO without a writer) wakes up. The byte stays: every waiter sees it.
int wakePipe[2] = {-1, -1};

// What the handler removes: the driver's temporary files of the images in
// flight, named OUTPUT.part<pid>-<n> beside OUTPUT. Each worker publishes the
// output it converts in its own slot; `busy` is set only while the names are
// complete, and the handler reads nothing else.
struct InFlight {
  std::atomic<bool> busy{false};
  char folder[PATH_MAX];
  char name[NAME_MAX + 1];
};
std::atomic<InFlight *> inFlight{nullptr};
std::atomic<size_t> inFlightCount{0};
char temporaryMarker[32];  // ".part<pid>-", set before any worker starts
size_t temporaryMarkerLength = 0;

// Publishes the output `path` in the worker's slot; false (nothing published)
// when its folder or name do not fit, which only loses the clean-up.
bool publishOutput(InFlight &slot, const std::string &path) {
  slot.busy.store(false);
  const size_t cut = path.rfind('/');
  const std::string folder = cut == std::string::npos ? "." : cut == 0 ? "/" : path.substr(0, cut);
  const std::string name = cut == std::string::npos ? path : path.substr(cut + 1);
  if (folder.size() >= sizeof slot.folder || name.size() >= sizeof slot.name) return false;
  std::memcpy(slot.folder, folder.c_str(), folder.size() + 1);
  std::memcpy(slot.name, name.c_str(), name.size() + 1);
  slot.busy.store(true);
  return true;
}

// Whether `entry` is "<name>.part<pid>-<digits>". Uses no allocation: it runs
// in the signal handler.
bool isTemporaryOf(const char *entry, const char *name) {
  const size_t stem = std::strlen(name), length = std::strlen(entry);
  const size_t marker = temporaryMarkerLength;
  if (length <= stem + marker || std::memcmp(entry, name, stem) != 0) return false;
  if (std::memcmp(entry + stem, temporaryMarker, marker) != 0) return false;
  for (size_t at = stem + marker; at < length; ++at)
    if (entry[at] < '0' || entry[at] > '9') return false;
  return true;
}

// Unlinks the temporary files of one output, with async-signal-safe calls
// only (the folder is read with getdents64, not opendir).
void removeTemporariesOf(const InFlight &slot) {
  const int folder = open(slot.folder, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (folder < 0) return;
  struct Entry {
    uint64_t inode;
    int64_t offset;
    unsigned short length;
    unsigned char type;
    char name[1];
  };
  alignas(8) char buffer[8192];
  // Entries removed while the folder is read may hide others: read it again
  // until a pass removes nothing (a few passes at most).
  for (int pass = 0; pass < 4; ++pass) {
    bool removed = false;
    lseek(folder, 0, SEEK_SET);
    for (;;) {
      const long got = syscall(SYS_getdents64, folder, buffer, sizeof buffer);
      if (got <= 0) break;
      for (long at = 0; at < got;) {
        const Entry *entry = reinterpret_cast<const Entry *>(buffer + at);
        if (isTemporaryOf(entry->name, slot.name) && unlinkat(folder, entry->name, 0) == 0) removed = true;
        at += entry->length;
      }
    }
    if (!removed) break;
  }
  close(folder);
}

void removeTemporaries() {
  InFlight *slots = inFlight.load();
  const size_t count = inFlightCount.load();
  for (size_t i = 0; slots && i < count; ++i)
    if (slots[i].busy.load()) removeTemporariesOf(slots[i]);
}

// Ends the process by `signal` itself, so that a parent (a shell running a
// loop, a job scheduler) sees how it ended.
[[noreturn]] void dieBy(int signal) {
  struct sigaction action {};
  action.sa_handler = SIG_DFL;
  sigemptyset(&action.sa_mask);
  sigaction(signal, &action, nullptr);
  sigset_t only;
  sigemptyset(&only);
  sigaddset(&only, signal);
  sigprocmask(SIG_UNBLOCK, &only, nullptr);
  raise(signal);
  _exit(128 + signal);
}

bool isStopSignal(int signal) { return signal == SIGINT || signal == SIGTERM || signal == SIGHUP; }

// Async-signal-safe: an atomic store, write(2), getdents64, unlinkat; errno
// is given back as it was.
void onSignal(int signal) {
  const int saved = errno;
  int none = 0;
  if (isStopSignal(signal) && interrupted.compare_exchange_strong(none, signal)) {
    if (wakePipe[1] >= 0) {
      const char byte = 1;
      (void)!write(wakePipe[1], &byte, 1);
    }
    errno = saved;
    return;
  }
  removeTemporaries();
  dieBy(signal);
}

// The signals the handler takes during a conversion. SIGPIPE and SIGXFSZ
// are ignored instead: a write to a closed pipe, or past the file size
// limit, fails that output with its reason, and the batch goes on.
constexpr int kHandledSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGALRM, SIGUSR1, SIGUSR2, SIGXCPU};

void installSignalHandlers() {
  if (pipe2(wakePipe, O_CLOEXEC | O_NONBLOCK) != 0) wakePipe[0] = wakePipe[1] = -1;
  const int length = std::snprintf(temporaryMarker, sizeof temporaryMarker, ".part%ld-", static_cast<long>(getpid()));
  temporaryMarkerLength = length > 0 ? static_cast<size_t>(length) : 0;
  struct sigaction action {};
  action.sa_handler = onSignal;
  sigemptyset(&action.sa_mask);
  // While the handler runs, none of the others interrupts it.
  for (int signal : kHandledSignals) sigaddset(&action.sa_mask, signal);
  action.sa_flags = 0;
  for (int signal : kHandledSignals) {
    // A signal ignored by whoever started the tool (nohup) stays ignored.
    struct sigaction old {};
    if (sigaction(signal, nullptr, &old) == 0 && old.sa_handler == SIG_IGN) continue;
    sigaction(signal, &action, nullptr);
  }
  signal(SIGPIPE, SIG_IGN);
  signal(SIGXFSZ, SIG_IGN);
}

// ---- The filter, through its entry table ------------------------------------

using ImportFileFn = int32_t (*)(int32_t, const char *, const char *, const char *, InterpretStructure *);
using CreateSetupFn = void *(*)(void);
using DestroySetupFn = int32_t (*)(void *);
using EscapeSetupFn = int32_t (*)(void *, int32_t, int32_t, void *, intptr_t, intptr_t);
using GetFileInfoFn = int32_t (*)(const char *, FileInfoRecord *, intptr_t, OrxStreamProc);
using VersionFn = uint32_t (*)(void);

struct Filter {
  void *handle = nullptr;
  LoadedLibraryRecord record{};
  ImportFileFn importFile = nullptr;
  CreateSetupFn createSetup = nullptr;
  DestroySetupFn destroySetup = nullptr;
  EscapeSetupFn escapeSetup = nullptr;
  GetFileInfoFn getFileInfo = nullptr;
  VersionFn version = nullptr;
  // Movable memory, for a source held in memory (exported symbols).
  void *(*globalAlloc)(uint32_t, uint32_t) = nullptr;
  void *(*globalLock)(void *) = nullptr;
  int32_t (*globalUnlock)(void *) = nullptr;
  int32_t (*globalFree)(void *) = nullptr;

  void *entry(const char *name) const {
    for (int16_t row = 0; row < record.entryCount; ++row)
      if (record.table[row].name && std::strcmp(record.table[row].name, name) == 0)
        return record.table[row].address;
    return nullptr;
  }
};

template <typename F>
void bind(F &function, void *address) {
  std::memcpy(&function, &address, sizeof function);
}

std::string selfDirectory() {
  char path[PATH_MAX];
  ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
  if (n <= 0) return "";
  path[n] = '\0';
  std::string self = path;
  size_t slash = self.rfind('/');
  return slash == std::string::npos ? "." : self.substr(0, slash ? slash : 1);
}

// The folders where the filter and the driver are looked for: the tool's own
// (the build tree) and the library folder of an installation.
std::vector<std::string> libraryFolders() {
  std::string self = selfDirectory();
  std::vector<std::string> folders;
  if (self.empty()) return folders;
  folders.push_back(self);
  folders.push_back(self + "/" GP4_LIBDIR_FROM_BINDIR);
  return folders;
}

bool loadFilter(Filter &filter, std::string &why) {
  std::string tried;
  std::vector<std::string> candidates;
  if (const char *forced = std::getenv("GP4_FILTER")) candidates.push_back(forced);
  for (const std::string &folder : libraryFolders()) candidates.push_back(folder + "/ibgp4.flt");
  for (const std::string &path : candidates) {
    if (access(path.c_str(), R_OK) != 0) {
      tried += " " + path;
      continue;
    }
    filter.handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!filter.handle) {
      why = dlerror();
      return false;
    }
    break;
  }
  if (!filter.handle) {
    why = "ibgp4.flt not found (looked for" + tried + ")";
    return false;
  }
  void (*load)(LoadedLibraryRecord *) = nullptr;
  bind(load, dlsym(filter.handle, "fltLoadPointers"));
  if (!load) {
    why = "ibgp4.flt has no fltLoadPointers";
    return false;
  }
  filter.record.handle = filter.handle;
  load(&filter.record);
  bind(filter.importFile, filter.entry("ImportFile"));
  bind(filter.createSetup, filter.entry("CreateSetup"));
  bind(filter.destroySetup, filter.entry("DestroySetup"));
  bind(filter.escapeSetup, filter.entry("EscapeSetup"));
  bind(filter.getFileInfo, filter.entry("GetFileInfo"));
  bind(filter.version, filter.entry("ORXGetFilterVersion"));
  bind(filter.globalAlloc, dlsym(filter.handle, "GlobalAlloc"));
  bind(filter.globalLock, dlsym(filter.handle, "GlobalLock"));
  bind(filter.globalUnlock, dlsym(filter.handle, "GlobalUnlock"));
  bind(filter.globalFree, dlsym(filter.handle, "GlobalFree"));
  if (!filter.importFile || !filter.createSetup || !filter.destroySetup || !filter.escapeSetup ||
      !filter.getFileInfo || !filter.version || !filter.globalAlloc || !filter.globalLock ||
      !filter.globalUnlock || !filter.globalFree) {
    why = "ibgp4.flt lacks an entry the tool needs";
    return false;
  }
  return true;
}

// Puts the tool's folders first on the filter's library search path, and
// keeps the driver loaded for the whole run so that a batch does not load and
// unload it once per file. Null, with the reason in `why`, when the driver
// cannot be loaded: every import would fail.
void *prepareDriver(std::string &why) {
  std::string path;
  for (const std::string &folder : libraryFolders()) path += folder + ":";
  if (const char *old = std::getenv("LD_LIBRARY_PATH")) path += old;
  else if (!path.empty()) path.pop_back();
  setenv("LD_LIBRARY_PATH", path.c_str(), 1);
  std::string tried;
  for (const std::string &folder : libraryFolders()) {
    std::string driver = folder + "/cgidrv.flt";
    if (access(driver.c_str(), R_OK) != 0) {
      tried += " " + driver;
      continue;
    }
    void *handle = dlopen(driver.c_str(), RTLD_LAZY | RTLD_LOCAL);
    if (!handle) why = dlerror();
    return handle;
  }
  why = "cgidrv.flt not found (looked for" + tried + ")";
  return nullptr;
}

// ---- Messages --------------------------------------------------------------

// A filter result in words. Codes about the input or the output are told
// with the file's own reason where there is one (sayFailure).
const char *meaning(int32_t code) {
  switch (code) {
    case 7: return "cannot open the file";
    case -23: return "not a CALS Type 1 raster file, or one whose orientation or size (none, or more than 32767 pixels a side) cannot be drawn";
    case 21: return "the Group 4 image data is damaged";
    case 27: return "out of memory";
    case kEscape: return "stopped";
    case -1: return "out of memory for the image strip";
    case 15: return "cannot create the output file";
    case 19: return "cannot write the output file";
    case 65: return "the driver cannot write this format or picture size";
    case 9: case 12: case 13: case 14: case 23: case 25: case 26: return "the graphics driver failed";
    case 17921: case 17922: case 17923: return "cannot read the image size from the CALS header";
    default: return "failed";
  }
}

std::mutex outputLock;
bool progressShown = false;  // a progress line is on the terminal

void clearProgressLocked() {
  if (progressShown) {
    std::fputs("\r\033[K", stderr);
    progressShown = false;
  }
}

void say(const char *format, ...) __attribute__((format(printf, 1, 2)));
void say(const char *format, ...) {
  std::lock_guard<std::mutex> hold(outputLock);
  clearProgressLocked();
  std::fputs("gp4: ", stderr);
  va_list args;
  va_start(args, format);
  std::vfprintf(stderr, format, args);
  va_end(args);
  std::fputc('\n', stderr);
}

// ---- Progress ----------------------------------------------------------------

class Progress {
 public:
  void start(bool enabled, size_t files, size_t workers) {
    enabled_ = enabled;
    files_ = files;
    percent_.assign(workers, 0);
  }
  void update(size_t worker, int32_t percent) {
    if (!enabled_ || worker >= percent_.size()) return;
    if (percent < 0) percent = 0;
    if (percent > 100) percent = 100;
    std::lock_guard<std::mutex> hold(outputLock);
    if (percent_[worker] == percent) return;
    percent_[worker] = percent;
    drawLocked();
  }
  void finished(size_t worker) {
    std::lock_guard<std::mutex> hold(outputLock);
    if (worker < percent_.size()) percent_[worker] = 0;
    ++done_;
    if (enabled_) drawLocked(true);
  }
  void end() {
    if (!enabled_) return;
    std::lock_guard<std::mutex> hold(outputLock);
    clearProgressLocked();
  }

 private:
  // Redraws at most every 50 ms, unless forced (a file finished). The caller
  // holds outputLock, which also guards percent_.
  void drawLocked(bool force = false) {
    auto now = std::chrono::steady_clock::now();
    if (!force && progressShown && now - last_ < std::chrono::milliseconds(50)) return;
    last_ = now;
    double share = static_cast<double>(done_);
    for (int32_t p : percent_) share += p / 100.0;
    const int percent = files_ ? static_cast<int>(share * 100 / files_) : 100;
    constexpr int kWidth = 30;
    const int filled = percent * kWidth / 100;
    std::string bar(static_cast<size_t>(filled), '#');
    bar.append(static_cast<size_t>(kWidth - filled), '.');
    std::fprintf(stderr, "\r[%s] %3d%%  %zu/%zu", bar.c_str(), percent, done_.load(), files_);
    progressShown = true;
  }

  bool enabled_ = false;
  size_t files_ = 0;
  std::atomic<size_t> done_{0};
  std::vector<int32_t> percent_;  // per worker; read and written under outputLock
  std::chrono::steady_clock::time_point last_{};
};

Progress progress;

// The name under which the filter opens a file: the stream library takes
// "stdin" and "stdout" for the process's own streams, so a file of that name
// is given as ./stdin.
std::string filterPath(const std::string &path) {
  return path == "stdin" || path == "stdout" ? "./" + path : path;
}

// ---- One file's run ----------------------------------------------------------

enum class Source { File, Memory, Procedure };

// The name of an input in messages: "-" is standard input.
std::string displayName(const std::string &input) { return input == "-" ? "standard input" : input; }

// Why a named file cannot be read as a drawing, or "" when it can be opened.
std::string unreadable(const std::string &path) {
  struct stat info;
  if (stat(path.c_str(), &info) != 0) return std::strerror(errno);
  if (S_ISDIR(info.st_mode)) return std::strerror(EISDIR);
  if (access(path.c_str(), R_OK) != 0) return std::strerror(errno);
  return "";
}

// An input that cannot be positioned: standard input ("-"), a FIFO, a
// character device or a socket. It is read as the filter asks for bytes and
// kept, so that the filter's seeks back to the header and on to the image
// data find them; only what the filter has asked for is held.
struct StreamedInput {
  std::string path;     // "-": standard input
  int timeoutMs = -1;   // the longest wait for more bytes; -1: no limit
  int fd = -1;
  bool opened = false;  // open() was tried
  std::string bytes;    // everything read so far
  bool ended = false;   // the source has no more bytes
  bool stopped = false; // a stop signal ended a wait
  std::string failure;  // why the source could not be read: a whole message

  StreamedInput() = default;
  StreamedInput(const StreamedInput &) = delete;
  StreamedInput &operator=(const StreamedInput &) = delete;
  ~StreamedInput() {
    if (fd > STDIN_FILENO) close(fd);  // standard input is not ours to close
  }
};

// Whether `path` names an input that cannot be positioned; stat() does not
// open it, so a FIFO without a writer does not block here.
bool isStreamedInput(const std::string &path) {
  if (path == "-") return true;
  struct stat info;
  return stat(path.c_str(), &info) == 0 && (S_ISFIFO(info.st_mode) || S_ISCHR(info.st_mode) || S_ISSOCK(info.st_mode));
}

// Waits until the input can be read; false, with the reason recorded, when
// the wait ends by --timeout, by a stop signal or by a failure of poll.
bool waitForInput(StreamedInput &in) {
  using Clock = std::chrono::steady_clock;
  const auto deadline = Clock::now() + std::chrono::milliseconds(in.timeoutMs < 0 ? 0 : in.timeoutMs);
  for (;;) {
    if (interrupted) {
      in.stopped = true;
      return false;
    }
    int wait = -1;
    if (in.timeoutMs >= 0) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      wait = left > 0 ? static_cast<int>(left) : 0;
    }
    pollfd watched[2] = {{in.fd, POLLIN, 0}, {wakePipe[0], POLLIN, 0}};
    const int ready = poll(watched, wakePipe[0] >= 0 ? 2 : 1, wait);
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) {
      in.failure = "cannot read " + displayName(in.path) + ": " + std::strerror(errno);
      return false;
    }
    if (ready == 0) {
      const double seconds = in.timeoutMs / 1000.0;
      char text[96];
      std::snprintf(text, sizeof text, ": nothing to read within %g s (--timeout)", seconds);
      in.failure = displayName(in.path) + text;
      return false;
    }
    if (watched[1].revents != 0) continue;  // the stop is seen at the top
    return true;  // data, the end, or an error: read() tells which
  }
}

// Opens the input once. A FIFO is opened without blocking, so that a FIFO
// without a writer waits in poll, where --timeout and a stop end the wait.
bool openStreamedInput(StreamedInput &in) {
  if (in.opened) return in.fd >= 0;
  in.opened = true;
  if (in.path == "-") {
    if (isatty(STDIN_FILENO)) {
      in.failure = "standard input is a terminal, not a drawing";
      return false;
    }
    in.fd = STDIN_FILENO;
    return true;
  }
  in.fd = open(in.path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (in.fd < 0) in.failure = "cannot open " + in.path + ": " + std::strerror(errno);
  return in.fd >= 0;
}

// Reads until `size` bytes are held or the input ends or fails. The stream
// library's offsets are signed 32-bit: more than that is never read.
void readStreamedInput(StreamedInput &in, size_t size) {
  constexpr size_t kLimit = INT32_MAX;
  size = std::min(size, kLimit);
  char chunk[65536];
  while (in.bytes.size() < size && !in.ended && in.failure.empty() && !in.stopped) {
    if (!openStreamedInput(in) || !waitForInput(in)) return;
    const ssize_t got = read(in.fd, chunk, std::min(sizeof chunk, kLimit - in.bytes.size()));
    if (got > 0) in.bytes.append(chunk, static_cast<size_t>(got));
    else if (got == 0) in.ended = true;
    else if (errno != EAGAIN && errno != EINTR)
      in.failure = "cannot read " + displayName(in.path) + ": " + std::strerror(errno);
  }
}

// One of the filter's error reports. For damaged data the report's words
// tell how far the image got; for a driver's failure to create or write the
// output, `error` keeps the system's reason (errno when the report came).
struct Report {
  int32_t code = 0;
  bool hasWords = false;
  long rows = 0, lines = 0;
  bool ended = false;
  int error = 0;
};

struct Run {
  std::string input;
  std::string output;
  size_t worker = 0;
  StreamedInput *streamed = nullptr;  // set for an input that cannot be positioned
  std::vector<Report> reported;       // the filter's reports, in order
};

// GP4_INTERRUPT_AFTER_POLLS=N makes the tool interrupt itself after N polls,
// so that the handling of Ctrl-C can be tested without timing; N,M,...
// interrupts after each count in the list (50,50: twice at the 50th poll).
// GP4_INTERRUPT_ON_REPORT=1 interrupts when the filter reports an error.
// GP4_INTERRUPT_SIGNAL=N makes those interrupts signal N (default SIGINT).
std::vector<long> interruptAfterPolls;
std::atomic<long> polls{0};
bool interruptOnReport = false;
int interruptSignal = SIGINT;

// The system's reason behind a driver's failure to create or write `output`:
// errno as the report found it, else what the output's folder tells.
std::string outputReason(const std::string &output, int error) {
  if (error != 0) return std::strerror(error);
  const size_t cut = output.rfind('/');
  const std::string folder = cut == std::string::npos ? "." : cut == 0 ? "/" : output.substr(0, cut);
  struct stat info;
  if (stat(output.c_str(), &info) == 0 && S_ISDIR(info.st_mode)) return std::strerror(EISDIR);
  if (stat(folder.c_str(), &info) != 0) return std::strerror(errno);
  if (!S_ISDIR(info.st_mode)) return std::strerror(ENOTDIR);
  if (access(folder.c_str(), W_OK) != 0) return std::strerror(errno);
  return "the driver gave no reason";
}

// One report or result of the filter, in words, naming the file at fault.
void sayFailure(const Run &run, const Report &report) {
  const std::string input = displayName(run.input);
  const int32_t code = report.code;
  if (code == kDamaged && report.hasWords) {
    if (report.ended)
      say("%s: image data ends after %ld of %ld lines (error 21)", input.c_str(), report.rows, report.lines);
    else
      say("%s: image data damaged at line %ld of %ld (error 21)", input.c_str(), report.rows + 1, report.lines);
  } else if ((code == 15 || code == 19) && !run.output.empty()) {
    say("cannot %s %s: %s (error %d)", code == 15 ? "create" : "write", run.output.c_str(),
        outputReason(run.output, report.error).c_str(), code);
  } else if (code == 7 && !unreadable(run.input).empty()) {
    say("cannot open %s: %s", input.c_str(), unreadable(run.input).c_str());
  } else {
    say("%s: %s (error %d)", input.c_str(), meaning(code), code);
  }
}

// A plausible reason for a failed create or write: errno values that come
// from opening or writing a file, not from a call that merely probed.
bool isOutputErrno(int error) {
  switch (error) {
    case ENOSPC: case EDQUOT: case EFBIG: case EIO: case EROFS: case EPIPE: case ENXIO:
    case EACCES: case EPERM: case ENOENT: case ENOTDIR: case EISDIR: case ENAMETOOLONG:
    case ELOOP: case EEXIST: case EMFILE: case ENFILE: case ETXTBSY: case EINVAL:
      return true;
    default:
      return false;
  }
}

int32_t statusProc(intptr_t data, int32_t kind, int32_t code, int32_t value1, int32_t, int32_t,
                   intptr_t *arguments) {
  Run *run = reinterpret_cast<Run *>(data);
  switch (kind) {
    case 0:
      if (code == 0) {
        if (!interruptAfterPolls.empty()) {
          const long poll = ++polls;
          for (long after : interruptAfterPolls)
            if (after == poll) raise(interruptSignal);
        }
        progress.update(run->worker, value1);
        return interrupted ? 1 : 0;
      }
      return 0;  // the device-open notice
    case 2:
      return code == kEscape && interrupted ? 1 : 0;
    case 3: {
      const int error = errno;  // still the driver's, when it failed a create or write
      Report report;
      report.code = code;
      if ((code == 15 || code == 19) && isOutputErrno(error)) report.error = error;
      if (code == kDamaged && arguments) {
        report.hasWords = true;
        report.rows = static_cast<long>(arguments[G4_REPORT_ROWS]);
        report.lines = static_cast<long>(arguments[G4_REPORT_LINES]);
        report.ended = arguments[G4_REPORT_ENDED] != 0;
      }
      run->reported.push_back(report);
      if (interruptOnReport) raise(interruptSignal);
      return 0;
    }
    default:
      return 0;
  }
}

// What the stream procedure opens: a named file, or a streamed input read
// from its buffer at `position`.
struct ProcStream {
  FILE *file = nullptr;
  StreamedInput *streamed = nullptr;
  int64_t position = 0;
};

intptr_t procRead(ProcStream &stream, void *into, intptr_t count) {
  if (count <= 0) return 0;
  if (stream.file) return static_cast<intptr_t>(std::fread(into, 1, static_cast<size_t>(count), stream.file));
  StreamedInput &in = *stream.streamed;
  readStreamedInput(in, static_cast<size_t>(stream.position) + static_cast<size_t>(count));
  const int64_t held = static_cast<int64_t>(in.bytes.size());
  // A failed source reads as a failure, never as the end of the data.
  if (stream.position >= held && !in.ended) return -1;
  const int64_t got = std::max<int64_t>(0, std::min<int64_t>(count, held - stream.position));
  if (got > 0) std::memcpy(into, in.bytes.data() + stream.position, static_cast<size_t>(got));
  stream.position += got;
  return static_cast<intptr_t>(got);
}

intptr_t procSeek(ProcStream &stream, int32_t offset, intptr_t origin) {
  if (stream.file) {
    const int whence = origin == 1 ? SEEK_CUR : origin == 2 ? SEEK_END : SEEK_SET;
    if (std::fseek(stream.file, offset, whence) != 0) return -1;
    const long position = std::ftell(stream.file);
    return position > INT32_MAX ? -1 : static_cast<intptr_t>(position);
  }
  StreamedInput &in = *stream.streamed;
  int64_t base = 0;
  if (origin == 1) base = stream.position;
  if (origin == 2) {
    readStreamedInput(in, SIZE_MAX);  // the end is known only once read
    if (!in.ended) return -1;
    base = static_cast<int64_t>(in.bytes.size());
  }
  const int64_t position = base + offset;
  if (position < 0 || position > INT32_MAX) return -1;
  stream.position = position;
  return static_cast<intptr_t>(position);
}

// The stream procedure of --source proc and of inputs that cannot be
// positioned: the filter reads the file through the tool. The open's
// instance is the Run; the ProcStream it makes is the instance of the rest.
intptr_t streamProc(intptr_t instance, int32_t operation, intptr_t a, intptr_t b) {
  switch (operation) {
    case 1: {  // open: a is the name (unused), b the mode
      if (b != 0) return 0;  // reading only
      const Run *run = reinterpret_cast<const Run *>(instance);
      auto *stream = new (std::nothrow) ProcStream;
      if (!stream) return 0;
      if (run->streamed) {
        stream->streamed = run->streamed;
        if (!openStreamedInput(*run->streamed)) stream->streamed = nullptr;
      } else {
        stream->file = std::fopen(run->input.c_str(), "rb");
      }
      if (!stream->file && !stream->streamed) {
        delete stream;
        return 0;
      }
      return reinterpret_cast<intptr_t>(stream);
    }
    case 2:
      return procRead(*reinterpret_cast<ProcStream *>(instance), reinterpret_cast<void *>(a), b);
    case 3:
      return -1;
    case 4:
      return procSeek(*reinterpret_cast<ProcStream *>(instance), *reinterpret_cast<const int32_t *>(a), b);
    case 5: {
      auto *stream = reinterpret_cast<ProcStream *>(instance);
      if (stream->file) std::fclose(stream->file);
      delete stream;
      return 0;
    }
    case 6:
      return access(reinterpret_cast<const char *>(a), R_OK) == 0 ? 1 : -1;
    default:
      return 0;
  }
}

// The source file in a movable block, laid out as the stream library reads
// memory blocks: the data, then one 0xFF byte. Null with errno set when the
// path is not a readable regular file or the block cannot be had.
void *loadIntoMemory(const Filter &filter, const std::string &path) {
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return nullptr;
  struct stat info;
  if (fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
    const int why = fstat(fd, &info) != 0 ? errno : S_ISDIR(info.st_mode) ? EISDIR : EINVAL;
    close(fd);
    errno = why;
    return nullptr;
  }
  std::string data;
  char chunk[65536];
  for (;;) {
    const ssize_t n = read(fd, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int why = errno;
      close(fd);
      errno = why;
      return nullptr;
    }
    if (n == 0) break;
    data.append(chunk, static_cast<size_t>(n));
    if (data.size() >= INT32_MAX - 1) {
      close(fd);
      errno = EFBIG;
      return nullptr;
    }
  }
  close(fd);
  void *block = filter.globalAlloc(GMEM_ORX, static_cast<uint32_t>(data.size() + 1));
  if (!block) {
    errno = ENOMEM;
    return nullptr;
  }
  auto *bytes = static_cast<uint8_t *>(filter.globalLock(block));
  std::memcpy(bytes, data.data(), data.size());
  bytes[data.size()] = 0xFF;
  filter.globalUnlock(block);
  return block;
}

struct Options {
  std::string format;  // png, pbm, null or empty
  Source source = Source::File;
  bool keepPartial = false;
  bool quiet = false;
  bool parents = false;    // --parents: the outputs keep the inputs' folders
  bool noClobber = false;  // --no-clobber: an output that exists is skipped
  bool nullLists = false;  // -0: the lists end each name with a NUL byte
  int timeoutMs = -1;      // --timeout; -1 waits as long as it takes
  int jobs = 1;
  std::string outputDir;
  std::vector<std::string> inputs;
  std::vector<std::string> lists;  // --files-from
};

enum class Outcome { Converted, Failed, Stopped, Skipped };

// Why `output` cannot be created, found before anything is drawn: its
// folder is missing or is no folder, or the output is a folder. "" when
// nothing stands in the way.
std::string outputProblem(const std::string &output) {
  const size_t cut = output.rfind('/');
  const std::string folder = cut == std::string::npos ? "." : cut == 0 ? "/" : output.substr(0, cut);
  struct stat info;
  if (stat(output.c_str(), &info) == 0 && S_ISDIR(info.st_mode)) return std::strerror(EISDIR);
  if (stat(folder.c_str(), &info) != 0) return std::strerror(errno);
  if (!S_ISDIR(info.st_mode)) return std::strerror(ENOTDIR);
  return "";
}

// Says why a failed import failed: the input's own failure when it could not
// be read, else each error the filter reported (once per code), else its
// result.
void sayImportFailure(const Run &run, int32_t result) {
  if (run.streamed && !run.streamed->failure.empty()) {
    say("%s", run.streamed->failure.c_str());
    return;
  }
  std::vector<int32_t> told;
  for (const Report &report : run.reported) {
    if (report.code == kEscape || std::find(told.begin(), told.end(), report.code) != told.end()) continue;
    told.push_back(report.code);
    sayFailure(run, report);
  }
  if (std::find(told.begin(), told.end(), result) == told.end()) {
    Report report;
    report.code = result;
    sayFailure(run, report);
  }
}

Outcome convertOne(const Filter &filter, const Options &options, const std::string &input,
                   const std::string &output, const std::string &format, size_t worker) {
  Run run;
  run.input = input;
  run.output = output;
  run.worker = worker;
  if (output.size() > kFieldLimit) {
    say("%s: output path longer than %zu characters: %s", input.c_str(), kFieldLimit, output.c_str());
    return Outcome::Failed;
  }
  const std::string problem = output.empty() ? "" : outputProblem(output);
  if (!problem.empty()) {
    say("cannot create %s: %s", output.c_str(), problem.c_str());
    return Outcome::Failed;
  }
  // The filter takes names of at most 143 characters; a longer input path is
  // read through the tool's stream procedure instead, which gives the same
  // image. So is an input that cannot be positioned, from a buffer.
  Source source = options.source;
  StreamedInput streamed;
  if (isStreamedInput(input)) {
    streamed.path = input;
    streamed.timeoutMs = options.timeoutMs;
    run.streamed = &streamed;
    source = Source::Procedure;
  } else if (source == Source::File && filterPath(input).size() > kFieldLimit) {
    source = Source::Procedure;
  }

  StatusRecord status{};
  status.statusData = reinterpret_cast<intptr_t>(&run);
  status.statusProc = statusProc;
  InterpretStructure interpret{};
  interpret.statusRecord = &status;
  interpret.setupHandle = filter.createSetup();
  if (!interpret.setupHandle) {
    say("%s: the filter cannot make a setup block (out of memory)", input.c_str());
    return Outcome::Failed;
  }
  std::string name = filterPath(input);
  void *block = nullptr;
  if (source == Source::Memory) {
    block = loadIntoMemory(filter, input);
    if (!block) {
      say("cannot open %s: %s", input.c_str(), std::strerror(errno));
      filter.destroySetup(interpret.setupHandle);
      return Outcome::Failed;
    }
    status.memoryBlock = block;
    name.clear();
  } else if (source == Source::Procedure) {
    filter.escapeSetup(interpret.setupHandle, 81, 4, reinterpret_cast<void *>(streamProc), 0, 0);
    interpret.streamInstance = reinterpret_cast<intptr_t>(&run);
    // The procedure knows the path. A streamed input is given no name: were
    // the procedure to decline, the filter would open the name itself, and a
    // FIFO would block there.
    if (name.size() > kFieldLimit || run.streamed) name.clear();
  }

  errno = 0;  // a report of the driver's failure reads the reason from errno
  const int32_t result = filter.importFile(0, format.c_str(), output.c_str(), name.c_str(), &interpret);
  filter.destroySetup(interpret.setupHandle);
  if (block) filter.globalFree(block);

  // A stopped picture leaves no output; one finished before the stop is
  // kept. An input whose reading a stop cut short was stopped too.
  const bool stopped = result == kEscape || (result != 0 && streamed.stopped);
  if (result == 0) return Outcome::Converted;
  if (!stopped) sayImportFailure(run, result);
  if (result == kDamaged) {
    // Damaged or cut-short image data, and nothing else: the driver has
    // written what could be drawn, which is incomplete. After a failure of
    // the driver's own the target is not its picture and stays untouched.
    bool onlyDamage = true;
    for (const Report &report : run.reported) onlyDamage = onlyDamage && report.code == kDamaged;
    struct stat info;
    if (options.keepPartial && !stopped) {
      // The driver drops the picture when it was stopped at its close.
      if (onlyDamage && !output.empty() && lstat(output.c_str(), &info) == 0)
        say("%s: incomplete image kept in %s", input.c_str(), output.c_str());
    } else if (onlyDamage && !output.empty() && format != "null") {
      unlink(output.c_str());
    }
  }
  return stopped ? Outcome::Stopped : Outcome::Failed;
}

// ---- Command line ------------------------------------------------------------

const char kUsageText[] =
    "usage: gp4 info [--source file|memory|proc] [--timeout S] [--files-from LIST] FILE...\n"
    "       gp4 convert [options] IN OUT\n"
    "       gp4 convert [options] -o DIR [IN...] [--files-from LIST]\n"
    "\n"
    "Converts GP4 drawings (CALS Type 1 raster files with Group 4 data) to PNG or PBM.\n"
    "\n"
    "  info                   print FILE: WIDTHxHEIGHT for each file\n"
    "  convert IN OUT         convert one file; the format comes from OUT's extension\n"
    "  convert -o DIR IN...   convert each IN to DIR/NAME.png (or .pbm)\n"
    "\n"
    "IN and FILE may be '-' for standard input; FIFOs and other inputs that cannot\n"
    "be positioned are read as they come.\n"
    "\n"
    "options:\n"
    "  -o, --output-dir DIR   batch mode: write the images into DIR (made if missing)\n"
    "      --parents          batch mode: keep the inputs' folders below DIR\n"
    "                         (a/b/1.cal to DIR/a/b/1.png)\n"
    "  -n, --no-clobber       skip an output that exists\n"
    "  -j, --jobs N           convert N files at a time (default 1)\n"
    "      --format png|pbm|null\n"
    "                         output format (null: decode and draw, write nothing)\n"
    "      --source file|memory|proc\n"
    "                         feed the filter a named file (default), the file in a\n"
    "                         memory block, or a stream procedure of the tool\n"
    "      --files-from LIST  read input paths from LIST, one a line ('-': standard input)\n"
    "  -0, --null             names in LIST end with a NUL byte, not a newline\n"
    "      --timeout S        fail an input that gives nothing to read for S seconds\n"
    "                         (a FIFO without a writer)\n"
    "      --keep-partial     keep the incomplete image of a damaged file\n"
    "  -q, --quiet            no progress bar\n"
    "  -h, --help             this text\n"
    "      --version          the tool's and the filter's versions\n"
    "\n"
    "exit status: 0 all converted, 1 some failed, 2 usage error; stopped by SIGINT,\n"
    "SIGTERM or SIGHUP: 130, 143, 129 (every temporary file removed)\n";

int usage(const std::string &problem) {
  std::fprintf(stderr, "gp4: %s\nTry 'gp4 --help' for more information.\n", problem.c_str());
  return kUsage;
}

// Adds the names of a list to `inputs`: lines (a CR before the LF dropped),
// or with `nulls` names that each end with a NUL byte. Empty names are
// skipped. False, with errno, when the list cannot be read.
bool readList(const std::string &list, bool nulls, std::vector<std::string> &inputs) {
  const int fd = list == "-" ? STDIN_FILENO : open(list.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  std::string text;
  char chunk[65536];
  int error = 0;
  for (;;) {
    const ssize_t got = read(fd, chunk, sizeof chunk);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) error = errno;
    if (got <= 0) break;
    text.append(chunk, static_cast<size_t>(got));
  }
  if (fd != STDIN_FILENO) close(fd);
  const char end = nulls ? '\0' : '\n';
  for (size_t at = 0; at < text.size();) {
    size_t stop = text.find(end, at);
    if (stop == std::string::npos) stop = text.size();
    std::string name = text.substr(at, stop - at);
    if (!nulls && !name.empty() && name.back() == '\r') name.pop_back();
    if (!name.empty()) inputs.push_back(name);
    at = stop + 1;
  }
  errno = error;
  return error == 0;  // a read error (a folder given as the list) is not an empty list
}

std::string extensionOf(const std::string &path) {
  size_t slash = path.rfind('/');
  size_t dot = path.rfind('.');
  if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return "";
  std::string ext = path.substr(dot + 1);
  for (char &c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return ext;
}

std::string stemOf(const std::string &path) {
  size_t slash = path.rfind('/');
  std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
  size_t dot = base.rfind('.');
  return dot == std::string::npos || dot == 0 ? base : base.substr(0, dot);
}

int runInfo(const Filter &filter, const Options &options) {
  int failed = 0;
  for (const std::string &input : options.inputs) {
    FileInfoRecord record{};
    record.declaredSize = sizeof record;
    int32_t result;
    Run run;
    run.input = input;
    StreamedInput streamed;
    if (isStreamedInput(input)) {
      streamed.path = input;
      streamed.timeoutMs = options.timeoutMs;
      run.streamed = &streamed;
      result = filter.getFileInfo("", &record, reinterpret_cast<intptr_t>(&run), streamProc);
    } else if (options.source == Source::Memory) {
      void *block = loadIntoMemory(filter, input);
      if (!block) {
        ++failed;
        say("cannot open %s: %s", input.c_str(), std::strerror(errno));
        continue;
      }
      result = filter.getFileInfo("", &record, reinterpret_cast<intptr_t>(block), nullptr);
      filter.globalFree(block);
    } else if (options.source == Source::Procedure) {
      result = filter.getFileInfo(filterPath(input).c_str(), &record, reinterpret_cast<intptr_t>(&run), streamProc);
    } else {
      result = filter.getFileInfo(filterPath(input).c_str(), &record, 0, nullptr);
    }
    if (result == 0) {
      std::printf("%s: %dx%d\n", input.c_str(), record.item3, record.item4);
    } else if (streamed.stopped) {
      break;
    } else {
      ++failed;
      // The filter does not tell a file it could not open from a bad header.
      const std::string why = run.streamed ? "" : unreadable(input);
      if (run.streamed && !streamed.failure.empty())
        say("%s", streamed.failure.c_str());
      else if (!why.empty())
        say("cannot open %s: %s", input.c_str(), why.c_str());
      else
        say("%s: %s (error %d)", displayName(input).c_str(), meaning(result), result);
    }
  }
  if (std::fflush(stdout) != 0 || std::ferror(stdout)) {
    say("cannot write the output: %s", std::strerror(errno));
    return kFailed;
  }
  return failed ? kFailed : kOk;
}

// ---- A batch's outputs ---------------------------------------------------------

namespace fs = std::filesystem;

// What a path names, to tell whether an output is one of the inputs: the
// device and inode of a file that exists (standard input's for "-"), else
// the normalised absolute path.
std::string identityOf(const std::string &path) {
  struct stat info;
  const bool exists = path == "-" ? fstat(STDIN_FILENO, &info) == 0 : stat(path.c_str(), &info) == 0;
  if (exists) return "inode " + std::to_string(info.st_dev) + ":" + std::to_string(info.st_ino);
  std::error_code ignored;
  return "path " + fs::weakly_canonical(fs::absolute(path, ignored), ignored).string();
}

// The output of `input` in a tree below `dir` (--parents): the input's path
// with its "." parts dropped and its ".." parts resolved, and the format's
// extension; a leading '/' is dropped. "" for a path whose ".." leads above
// where it starts, whose image would land outside `dir`.
std::string treeOutputPath(const std::string &dir, const std::string &input, const std::string &format) {
  std::vector<std::string> parts;
  for (size_t at = 0; at <= input.size();) {
    size_t stop = input.find('/', at);
    if (stop == std::string::npos) stop = input.size();
    const std::string part = input.substr(at, stop - at);
    if (part == "..") {
      if (parts.empty()) return "";
      parts.pop_back();
    } else if (!part.empty() && part != ".") {
      parts.push_back(part);
    }
    at = stop + 1;
  }
  if (parts.empty()) return "";
  std::string path = dir;
  for (size_t i = 0; i + 1 < parts.size(); ++i) path += "/" + parts[i];
  return path + "/" + stemOf(parts.back()) + "." + format;
}

// Creates `folder` and the folders above it that are missing.
bool makeFolders(const std::string &folder, std::string &why) {
  std::error_code error;
  fs::create_directories(folder, error);
  if (!error) return true;
  why = error.message();
  return false;
}

std::string folderOf(const std::string &path) {
  const size_t cut = path.rfind('/');
  return cut == std::string::npos ? "." : cut == 0 ? "/" : path.substr(0, cut);
}

struct Job {
  std::string input, output;
  std::string refusal;  // why the job is not converted, said at its turn
};

// Refuses every job whose output is one of the run's inputs or lists, by
// what the paths name (a hard link or symbolic link to an input counts), so
// that no input is overwritten, not even by another input's image.
void refuseOutputsThatAreInputs(std::vector<Job> &jobs, const Options &options) {
  std::map<std::string, std::string> inputs;
  for (const std::string &input : options.inputs) inputs.emplace(identityOf(input), input);
  for (const std::string &list : options.lists) inputs.emplace(identityOf(list), list);
  for (Job &job : jobs) {
    if (job.output.empty() || !job.refusal.empty()) continue;
    auto found = inputs.find(identityOf(job.output));
    if (found == inputs.end()) continue;
    job.refusal = found->second == job.input ? "its output " + job.output + " is the input itself"
                                             : "its output " + job.output + " is the input " +
                                                   displayName(found->second) + " of this run";
  }
}

// The jobs of a batch: one per input, the output in DIR (or its tree below
// DIR with --parents). An input named twice is converted once; inputs whose
// images would share one output are converted only the first time.
std::vector<Job> batchJobs(const Options &options, const std::string &format) {
  std::vector<Job> jobs;
  std::map<std::string, std::string> firstInput;  // output -> input
  std::map<std::string, bool> seenInputs;         // by what the path names
  for (const std::string &input : options.inputs) {
    if (!seenInputs.emplace(identityOf(input), true).second) continue;  // named twice: converted once
    Job job{input, "", ""};
    if (format != "null") {
      job.output = options.parents ? treeOutputPath(options.outputDir, input, format)
                                   : options.outputDir + "/" + stemOf(input) + "." + format;
      if (job.output.empty()) {
        job.refusal = "--parents cannot place a path that leads above its own folder";
      } else {
        auto placed = firstInput.emplace(job.output, input);
        if (!placed.second) job.refusal = job.output + " is the output of " + placed.first->second;
      }
    }
    jobs.push_back(job);
  }
  return jobs;
}

Outcome runJob(const Filter &filter, const Options &options, const Job &job, const std::string &format,
               size_t worker, InFlight &slot) {
  if (!job.refusal.empty()) {
    say("%s: not converted: %s", displayName(job.input).c_str(), job.refusal.c_str());
    return Outcome::Failed;
  }
  struct stat info;
  if (options.noClobber && !job.output.empty() && lstat(job.output.c_str(), &info) == 0) return Outcome::Skipped;
  std::string why;
  if (options.parents && !job.output.empty() && !makeFolders(folderOf(job.output), why)) {
    say("cannot create the folder %s: %s", folderOf(job.output).c_str(), why.c_str());
    return Outcome::Failed;
  }
  const bool published = !job.output.empty() && publishOutput(slot, job.output);
  const Outcome outcome = convertOne(filter, options, job.input, job.output, format, worker);
  if (published) slot.busy.store(false);
  return outcome;
}

int runConvert(const Filter &filter, Options &options) {
  std::vector<Job> jobs;
  std::string format = options.format;
  if (options.outputDir.empty()) {
    if (options.inputs.size() != 2) return usage("convert needs IN and OUT, or -o DIR and inputs");
    const std::string &out = options.inputs[1];
    if (out == "-") return usage("writing the image to standard output ('-') is not supported yet");
    if (format.empty()) format = extensionOf(out);
    if (format != "png" && format != "pbm" && format != "null")
      return usage("cannot tell the output format of " + out + "; use --format png|pbm");
    jobs.push_back({options.inputs[0], format == "null" ? "" : out, ""});
    // The single output is compared with its input only.
    options.inputs.pop_back();
  } else {
    if (options.inputs.empty() && options.lists.empty()) return usage("no input files");
    if (std::find(options.inputs.begin(), options.inputs.end(), "-") != options.inputs.end())
      return usage("standard input ('-') has no name to give its image in DIR; convert it alone, as - OUT");
    if (format.empty()) format = "png";
    struct stat info;
    std::string why;
    if (stat(options.outputDir.c_str(), &info) != 0 && !makeFolders(options.outputDir, why)) {
      say("cannot create the folder %s: %s", options.outputDir.c_str(), why.c_str());
      return kFailed;
    }
    if (stat(options.outputDir.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) {
      say("cannot write into %s: %s", options.outputDir.c_str(), std::strerror(ENOTDIR));
      return kFailed;
    }
    jobs = batchJobs(options, format);
  }
  refuseOutputsThatAreInputs(jobs, options);

  const size_t workers = std::max<size_t>(1, std::min<size_t>(static_cast<size_t>(options.jobs), jobs.size()));
  std::unique_ptr<InFlight[]> slots(new InFlight[workers]);
  inFlight = slots.get();
  inFlightCount = workers;
  progress.start(!options.quiet && isatty(STDERR_FILENO), jobs.size(), workers);
  std::atomic<size_t> next{0}, converted{0}, failed{0}, stopped{0}, skipped{0};
  auto work = [&](size_t worker) {
    for (;;) {
      if (interrupted) return;
      const size_t index = next.fetch_add(1);
      if (index >= jobs.size()) return;
      switch (runJob(filter, options, jobs[index], format, worker, slots[worker])) {
        case Outcome::Converted: ++converted; break;
        case Outcome::Failed: ++failed; break;
        case Outcome::Stopped: ++stopped; break;
        case Outcome::Skipped: ++skipped; break;
      }
      progress.finished(worker);
    }
  };
  std::vector<std::thread> threads;
  for (size_t w = 1; w < workers; ++w) threads.emplace_back(work, w);
  work(0);
  for (std::thread &thread : threads) thread.join();
  progress.end();
  inFlightCount = 0;
  inFlight = nullptr;

  const std::string skippedText = options.noClobber ? ", " + std::to_string(skipped.load()) + " skipped" : "";
  if (interrupted) {
    say("interrupted: %zu converted, %zu failed%s, %zu not done", converted.load(), failed.load(),
        skippedText.c_str(), jobs.size() - converted.load() - failed.load() - skipped.load());
    return 128 + interrupted;
  }
  if (!options.outputDir.empty())
    say("%zu converted, %zu failed%s", converted.load(), failed.load(), skippedText.c_str());
  return failed ? kFailed : kOk;
}

// ---- Options -------------------------------------------------------------------

enum LongOnly { kFormatOption = 256, kSourceOption, kFilesFromOption, kKeepPartialOption, kParentsOption,
                kTimeoutOption, kVersionOption };

const option kLongOptions[] = {
    {"output-dir", required_argument, nullptr, 'o'},
    {"jobs", required_argument, nullptr, 'j'},
    {"format", required_argument, nullptr, kFormatOption},
    {"source", required_argument, nullptr, kSourceOption},
    {"files-from", required_argument, nullptr, kFilesFromOption},
    {"null", no_argument, nullptr, '0'},
    {"parents", no_argument, nullptr, kParentsOption},
    {"no-clobber", no_argument, nullptr, 'n'},
    {"timeout", required_argument, nullptr, kTimeoutOption},
    {"keep-partial", no_argument, nullptr, kKeepPartialOption},
    {"quiet", no_argument, nullptr, 'q'},
    {"help", no_argument, nullptr, 'h'},
    {"version", no_argument, nullptr, kVersionOption},
    {nullptr, 0, nullptr, 0},
};
const char kShortOptions[] = ":o:j:0nqh";  // ':' first: a missing value is told apart

// The option getopt_long could not take, as the user wrote it.
std::string optionWord(char **argv) {
  const std::string word = argv[optind - 1];
  if (word.compare(0, 2, "--") == 0) return word.substr(0, word.find('='));
  if (optopt != 0 && optopt < 256) return std::string("-") + static_cast<char>(optopt);
  const option *known = nullptr;
  for (const option *o = kLongOptions; o->name; ++o)
    if (o->val == optopt) known = o;
  if (optopt != 0 && known) return std::string("--") + known->name;
  return word;
}

// Why a long option was not recognised: unknown, or an abbreviation of
// several.
std::string unknownOption(const std::string &word) {
  if (word.compare(0, 2, "--") != 0) return "unknown option " + word;
  const std::string name = word.substr(2);
  std::string matches;
  for (const option *o = kLongOptions; o->name; ++o)
    if (std::strncmp(o->name, name.c_str(), name.size()) == 0) matches += std::string(matches.empty() ? "" : ", ") + "--" + o->name;
  if (matches.find(',') != std::string::npos) return "option " + word + " is ambiguous (" + matches + ")";
  return "unknown option " + word;
}

// A whole number from `low` to `high`, nothing else.
bool wholeNumber(const char *text, long low, long high, long &value) {
  char *end = nullptr;
  errno = 0;
  value = std::strtol(text, &end, 10);
  return *text && !*end && errno == 0 && value >= low && value <= high;
}

// Seconds as a decimal number above 0 and up to a day, in milliseconds.
bool timeoutOf(const char *text, int &milliseconds) {
  char *end = nullptr;
  const double seconds = std::strtod(text, &end);
  if (!*text || *end || !(seconds > 0) || seconds > 86400) return false;
  milliseconds = std::max(1, static_cast<int>(seconds * 1000 + 0.5));
  return true;
}

// Reads the options into `options`; `command` and `action` say what was asked
// for. Returns -1 to go on, or the exit status.
int parseOptions(int argc, char **argv, Options &options, std::string &command, bool &version) {
  opterr = 0;
  for (int option; (option = getopt_long(argc, argv, kShortOptions, kLongOptions, nullptr)) != -1;) {
    long number = 0;
    switch (option) {
      case 'o': options.outputDir = optarg; break;
      case 'j':
        if (!wholeNumber(optarg, 1, 256, number))
          return usage(std::string("-j needs a number from 1 to 256, not '") + optarg + "'");
        options.jobs = static_cast<int>(number);
        break;
      case kFormatOption:
        options.format = optarg;
        if (options.format != "png" && options.format != "pbm" && options.format != "null")
          return usage(std::string("--format needs png, pbm or null, not '") + optarg + "'");
        break;
      case kSourceOption:
        if (std::strcmp(optarg, "file") == 0) options.source = Source::File;
        else if (std::strcmp(optarg, "memory") == 0) options.source = Source::Memory;
        else if (std::strcmp(optarg, "proc") == 0) options.source = Source::Procedure;
        else return usage(std::string("--source needs file, memory or proc, not '") + optarg + "'");
        break;
      case kFilesFromOption: options.lists.push_back(optarg); break;
      case '0': options.nullLists = true; break;
      case kParentsOption: options.parents = true; break;
      case 'n': options.noClobber = true; break;
      case kTimeoutOption:
        if (!timeoutOf(optarg, options.timeoutMs))
          return usage(std::string("--timeout needs seconds above 0 and up to 86400, not '") + optarg + "'");
        break;
      case kKeepPartialOption: options.keepPartial = true; break;
      case 'q': options.quiet = true; break;
      case 'h': std::fputs(kUsageText, stdout); return std::fflush(stdout) == 0 ? kOk : kFailed;
      case kVersionOption: version = true; break;
      case ':': return usage("option " + optionWord(argv) + " needs a value");
      default: return usage(unknownOption(optionWord(argv)));
    }
  }
  if (version) return -1;
  if (optind >= argc) return usage("no command given (info or convert)");
  command = argv[optind++];
  if (command != "info" && command != "convert") return usage("unknown command '" + command + "'");
  options.inputs.assign(argv + optind, argv + argc);
  return -1;
}

// What the command line asks of standard input and of the options' mix,
// checked before anything is read.
int checkOptions(const std::string &command, const Options &options) {
  const bool single = command == "convert" && options.outputDir.empty();
  long fromStdin = std::count(options.lists.begin(), options.lists.end(), "-");
  if (single) fromStdin += !options.inputs.empty() && options.inputs[0] == "-";
  else fromStdin += std::count(options.inputs.begin(), options.inputs.end(), "-");
  if (fromStdin > 1) return usage("standard input ('-') can be read only once");
  if (command == "info" && !options.outputDir.empty()) return usage("info writes no images: -o is for convert");
  if (options.parents && options.outputDir.empty()) return usage("--parents needs -o DIR");
  if (single && !options.lists.empty()) return usage("--files-from needs -o DIR");
  return -1;
}

}  // namespace

int main(int argc, char **argv) {
  Options options;
  std::string command;
  bool version = false;
  int code = parseOptions(argc, argv, options, command, version);
  if (code < 0 && !version) code = checkOptions(command, options);
  if (code >= 0) return code;
  for (const std::string &list : options.lists)
    if (!readList(list, options.nullLists, options.inputs)) {
      say("%s: cannot read the list: %s", list == "-" ? "standard input" : list.c_str(), std::strerror(errno));
      return kFailed;
    }

  Filter filter;
  std::string why;
  if (!loadFilter(filter, why)) {
    say("cannot load the filter: %s", why.c_str());
    return kFailed;
  }
  if (version) {
    std::printf("gp4 %s, filter ibgp4 version 0x%08X\n", IBGP4_VERSION, filter.version());
    if (std::fflush(stdout) != 0 || std::ferror(stdout)) {
      say("cannot write the output: %s", std::strerror(errno));
      return kFailed;
    }
    return kOk;
  }
  if (command == "info") {
    if (options.inputs.empty() && options.lists.empty()) return usage("info needs files");
    return runInfo(filter, options);
  }

  if (const char *after = std::getenv("GP4_INTERRUPT_AFTER_POLLS")) {
    for (const char *at = after; *at;) {
      char *end = nullptr;
      const long count = std::strtol(at, &end, 10);
      if (end == at) break;
      interruptAfterPolls.push_back(count);
      at = *end == ',' ? end + 1 : end;
    }
  }
  if (const char *onReport = std::getenv("GP4_INTERRUPT_ON_REPORT")) interruptOnReport = *onReport == '1';
  if (const char *number = std::getenv("GP4_INTERRUPT_SIGNAL")) interruptSignal = std::atoi(number);
  void *driver = prepareDriver(why);
  if (!driver) {
    say("cannot load the graphics driver: %s", why.c_str());
    return kFailed;
  }
  installSignalHandlers();
  code = runConvert(filter, options);
  dlclose(driver);
  if (interrupted) dieBy(interrupted);
  return code;
}
