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
#include <pthread.h>
#include <signal.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <time.h>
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
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include <ibgp4/ibgp4.h>

#include "tools/output_path.h"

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
// at once, after the temporary files of the images in flight are removed; so
// does the end of a grace period after the first, when a worker cannot stop
// (blocked writing to a reader that does not read).
//
// The signals are taken by a thread of their own (sigwait) and blocked in
// every other thread, the workers and the driver's helpers included: what
// they do is then ordinary code, and a worker blocked in a system call does
// not keep the stop from ending the tool.

// The first stop signal received, or 0. Read by every worker, written only by
// the signal thread.
std::atomic<int> interrupted{0};

// How long the workers are given to stop after the first stop signal.
constexpr int kStopGraceMs = 2000;

// A pipe the signal thread writes one byte to, so that a worker waiting for
// input (a FIFO without a writer) wakes up. The byte stays: every waiter sees it.
int wakePipe[2] = {-1, -1};

// What is removed before the tool ends by a signal: the temporary files of
// the images in flight, which the tool itself creates beside each output.
// Each worker publishes its temporary file in its own slot: `state` is
// kCreating while the file is being made (the path is set), kCreated once it
// exists, kFree otherwise.
enum SlotState : int { kFree = 0, kCreating = 1, kCreated = 2 };
struct InFlight {
  std::atomic<int> state{kFree};
  char temporary[PATH_MAX];
};
std::atomic<InFlight *> inFlight{nullptr};
std::atomic<size_t> inFlightCount{0};
// Set once the temporary files are being removed for good: no worker makes a
// new one after that (it checks after publishing kCreating, the remover
// before it reads the slots, so one of the two sees the other).
std::atomic<bool> endingNow{false};

// Unlinks the temporary files in flight. A file being made is waited for (a
// few milliseconds at most), so that none escapes between its creation and
// its publication.
void removeTemporaries() {
  endingNow = true;
  InFlight *slots = inFlight.load();
  const size_t count = inFlightCount.load();
  for (size_t i = 0; slots && i < count; ++i) {
    const timespec pause{0, 1000000};
    for (int waited = 0; slots[i].state.load() == kCreating && waited < 1000; ++waited) nanosleep(&pause, nullptr);
    if (slots[i].state.load() == kCreated) unlink(slots[i].temporary);
  }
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

// The signals the signal thread takes during a conversion. SIGPIPE and
// SIGXFSZ are ignored instead: a write to a closed pipe, or past the file
// size limit, fails that output with its reason, and the batch goes on.
constexpr int kHandledSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGALRM, SIGUSR1, SIGUSR2, SIGXCPU};
sigset_t handledSignals;

// A line on standard error when the grace period ran out, written only if
// it can go at once: standard error may be a pipe nobody reads either.
void sayStopOverdue() {
  const char text[] = "gp4: interrupted: an image in flight could not be stopped within 2 s (its output "
                      "takes no more bytes); ended, the temporary files removed\n";
  pollfd error{STDERR_FILENO, POLLOUT, 0};
  if (poll(&error, 1, 0) == 1 && (error.revents & POLLOUT)) (void)!write(STDERR_FILENO, text, sizeof text - 1);
}

// The first stop: sets the flag and wakes the waiters. False when a stop
// had already begun.
bool beginStop(int signal) {
  int none = 0;
  if (!interrupted.compare_exchange_strong(none, signal)) return false;
  if (wakePipe[1] >= 0) {
    const char byte = 1;
    (void)!write(wakePipe[1], &byte, 1);
  }
  return true;
}

// The signal thread: the first stop signal begins the stop; the workers then
// have kStopGraceMs to end. A second signal, any other one, or the end of the
// grace period ends the tool. The wait wakes every 100 ms while no stop has
// begun, to see a stop the tool began itself (signalSelf).
void takeSignals() {
  using Clock = std::chrono::steady_clock;
  bool stopping = false;
  Clock::time_point deadline{};
  for (;;) {
    if (!stopping && interrupted != 0) {
      stopping = true;
      deadline = Clock::now() + std::chrono::milliseconds(kStopGraceMs);
    }
    const auto left = stopping ? std::max<long long>(0, std::chrono::duration_cast<std::chrono::nanoseconds>(
                                                            deadline - Clock::now()).count())
                               : 100000000LL;
    const timespec wait{static_cast<time_t>(left / 1000000000), static_cast<long>(left % 1000000000)};
    const int signal = sigtimedwait(&handledSignals, nullptr, &wait);
    if (signal < 0 && errno == EAGAIN && stopping) {
      removeTemporaries();
      sayStopOverdue();
      dieBy(interrupted);
    }
    if (signal < 0) continue;
    if (isStopSignal(signal) && beginStop(signal)) continue;
    removeTemporaries();
    dieBy(signal);
  }
}

void say(const char *format, ...) __attribute__((format(printf, 1, 2)));

// Blocks the handled signals in this thread, and so in every thread made
// after it, and starts the thread that takes them. A signal ignored by
// whoever started the tool (nohup) stays ignored.
void startSignalThread() {
  if (pipe2(wakePipe, O_CLOEXEC | O_NONBLOCK) != 0) wakePipe[0] = wakePipe[1] = -1;
  sigemptyset(&handledSignals);
  for (int signal : kHandledSignals) {
    struct sigaction old {};
    if (sigaction(signal, nullptr, &old) == 0 && old.sa_handler == SIG_IGN) continue;
    sigaddset(&handledSignals, signal);
  }
  pthread_sigmask(SIG_BLOCK, &handledSignals, nullptr);
  try {
    std::thread(takeSignals).detach();
  } catch (const std::system_error &) {
    // No thread to take them: the signals end the tool as they would any
    // program, without the clean-up.
    pthread_sigmask(SIG_UNBLOCK, &handledSignals, nullptr);
    say("cannot start the thread that takes signals: a stop will leave temporary files");
  }
  signal(SIGPIPE, SIG_IGN);
  signal(SIGXFSZ, SIG_IGN);
}

// A signal of the tool's own (the test hooks below), with its effect in
// place when this returns, as a handler run at once would have it: the
// first stop is begun here, in the worker that asks for it, so that no other
// worker finishes its image in the time the signal thread takes to run;
// any other signal is sent, and ends the tool through the signal thread.
void signalSelf(int signal) {
  if (!sigismember(&handledSignals, signal)) {
    kill(getpid(), signal);  // ignored since the start, or not one the tool takes
    return;
  }
  if (isStopSignal(signal) && beginStop(signal)) return;
  kill(getpid(), signal);
  const timespec pause{0, 1000000};
  for (int waited = 0; waited < 5000; ++waited) nanosleep(&pause, nullptr);  // the tool ends meanwhile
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
  // The header's reading and checks, on a stream of the filter's own
  // (exported symbols), for the tool to judge a header as an import does.
  void *(*orxOpen)(const char *, OrxSource *, int32_t) = nullptr;
  int32_t (*orxClose)(void *) = nullptr;
  int32_t (*readHeader)(void *, CalsHeader *) = nullptr;
  int32_t (*checkHeader)(const CalsHeader *) = nullptr;
  const uint16_t *fieldNameSizes = nullptr;  // where each record's value starts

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
  bind(filter.orxOpen, dlsym(filter.handle, "orxOpen"));
  bind(filter.orxClose, dlsym(filter.handle, "orxClose"));
  bind(filter.readHeader, dlsym(filter.handle, "ReadHeader"));
  bind(filter.checkHeader, dlsym(filter.handle, "CheckHeader"));
  bind(filter.fieldNameSizes, dlsym(filter.handle, "HeaderFieldNameSizes"));
  if (!filter.importFile || !filter.createSetup || !filter.destroySetup || !filter.escapeSetup ||
      !filter.getFileInfo || !filter.version || !filter.globalAlloc || !filter.globalLock ||
      !filter.globalUnlock || !filter.globalFree || !filter.orxOpen || !filter.orxClose || !filter.readHeader ||
      !filter.checkHeader) {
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
    case -23: return "not a CALS Type 1 raster file, or one whose size (none, or more than 32767 pixels a side) cannot be drawn";
    case 21: return "the Group 4 image data is damaged";
    case 27: return "out of memory";
    case kEscape: return "stopped";
    case -1: return "out of memory for the image strip";
    case 15: return "cannot create the output file";
    case 19: return "cannot write the output file";
    case 65: return "the driver cannot write this format or picture size";
    case 9: case 12: case 13: case 14: case 23: case 25: case 26: return "the graphics driver failed";
    case 17921: case 17922: case 17923: return "the CALS header gives no image size that can be read";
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

// ---- The CALS header ------------------------------------------------------------
//
// Whether a header can be drawn is the filter's to say: the file's first
// bytes go through the filter's own reading and checks (ReadHeader and
// CheckHeader, as an import runs them), so that `info` refuses exactly what
// `convert` refuses. The tool's own reading only words the reason, and
// gives what the filter does not keep: the density (record 9) and the
// orientation as written (record 7).

constexpr size_t kHeaderSize = 2048, kRecordSize = 128;
constexpr uint32_t kDefaultDpi = 200;  // the CALS default density
constexpr long kMaxExtent = 32767;     // the largest side the filter draws

struct HeaderFacts {
  std::string first;  // the file's first bytes, up to 2048
  long pelPath = 0, lineProgression = 0;
  bool orientationKnown = false;  // record 7 holds a pair of numbers
  uint32_t dpi = kDefaultDpi;
  bool dpiFromHeader = false;
};

// Record n of a header (blanks where the file is shorter).
std::string recordOf(const std::string &header, int n) {
  const size_t at = static_cast<size_t>(n) * kRecordSize;
  std::string record = at < header.size() ? header.substr(at, kRecordSize) : "";
  record.resize(kRecordSize, ' ');
  return record;
}

// The text of record n after its field name ("rdensty: "), without the
// trailing blanks.
std::string recordValue(const std::string &header, int n) {
  const std::string record = recordOf(header, n);
  const size_t colon = record.find(':');
  std::string value = colon == std::string::npos ? "" : record.substr(colon + 1);
  const size_t end = value.find_last_not_of(" \t\r\n");
  return end == std::string::npos ? "" : value.substr(0, end + 1);
}

// The number at `at` (leading blanks, digits up to the first non-digit); -1
// when there are no digits. Values are not cut to 16 bits: the size as
// written is what counts.
long numberAt(const std::string &text, size_t &at) {
  while (at < text.size() && text[at] == ' ') ++at;
  long value = -1;
  while (at < text.size() && text[at] >= '0' && text[at] <= '9') {
    value = (value < 0 ? 0 : value) * 10 + (text[at++] - '0');
    if (value > 99999999) value = 99999999;  // far out of range; no overflow
  }
  return value;
}

bool pairOf(const std::string &value, long &first, long &second) {
  size_t at = 0;
  first = numberAt(value, at);
  if (first < 0 || at >= value.size() || value[at] != ',') return false;
  ++at;
  second = numberAt(value, at);
  return second >= 0;
}

std::string lowerCase(std::string text) {
  for (char &c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

std::string fieldName(const std::string &header, int n) {
  const std::string record = recordOf(header, n);
  return lowerCase(record.substr(0, record.find(':')));
}

// The density of record 9, "rdensty: 0300"; 0 when it is missing or not a
// number from 1 to 65535.
uint32_t densityOf(const std::string &header) {
  if (fieldName(header, 9) != "rdensty") return 0;
  const std::string value = recordValue(header, 9);
  size_t at = 0;
  const long dpi = numberAt(value, at);
  return dpi >= 1 && dpi <= 65535 ? static_cast<uint32_t>(dpi) : 0;
}

// What the tool reads from the first bytes of a file (up to 2048): the
// orientation and the density.
HeaderFacts headerFactsOf(const std::string &first) {
  HeaderFacts facts;
  facts.first = first.substr(0, kHeaderSize);
  facts.orientationKnown = pairOf(recordValue(first, 7), facts.pelPath, facts.lineProgression);
  const uint32_t dpi = densityOf(first);
  facts.dpiFromHeader = dpi != 0;
  if (dpi != 0) facts.dpi = dpi;
  return facts;
}

// The first bytes of a regular file. Only a regular file is read twice:
// what the tool read from a pipe or a device would be missing from what the
// filter reads (streamed inputs are read once, into a buffer, instead).
HeaderFacts readHeaderFacts(const std::string &path) {
  struct stat info;
  if (stat(path.c_str(), &info) == 0 && !S_ISREG(info.st_mode)) return HeaderFacts();
  std::ifstream in(path, std::ios::binary);
  std::string header(kHeaderSize, ' ');
  in.read(&header[0], static_cast<std::streamsize>(kHeaderSize));
  header.resize(static_cast<size_t>(in.gcount()));
  return headerFactsOf(header);
}

// The filter's verdict on a header held in memory, read as an import reads
// it (a memory block laid out as the stream library reads one: the bytes,
// then 0xFF); `read` holds what it read. Unjudged: the filter had no memory
// for the block or the stream.
enum class Verdict { Taken, Refused, Unjudged };

Verdict filterJudgesHeader(const Filter &filter, const std::string &first, CalsHeader &read, bool &sizeReadable) {
  read = CalsHeader{};
  sizeReadable = false;
  void *block = filter.globalAlloc(GMEM_ORX, static_cast<uint32_t>(first.size() + 1));
  if (!block) return Verdict::Unjudged;
  void *data = filter.globalLock(block);
  std::memcpy(data, first.data(), first.size());
  static_cast<uint8_t *>(data)[first.size()] = 0xFF;
  OrxSource source{};
  source.owner = reinterpret_cast<intptr_t>(&data);  // the owner's variable holding the address
  source.blockSize = static_cast<intptr_t>(first.size() + 1);
  void *stream = filter.orxOpen(nullptr, &source, ORX_MODE_READ);
  Verdict verdict = Verdict::Unjudged;
  if (stream) {
    sizeReadable = filter.readHeader(stream, &read) == 0;
    verdict = sizeReadable && filter.checkHeader(&read) == 0 ? Verdict::Taken : Verdict::Refused;
    filter.orxClose(stream);
  }
  filter.globalUnlock(block);
  filter.globalFree(block);
  return verdict;
}

// A record as a message shows it: trailing blanks dropped, other bytes
// outside printable ASCII as \xNN, at most 48 characters.
std::string shownRecord(const std::string &record) {
  const size_t end = record.find_last_not_of(std::string(" \0", 2));
  std::string shown;
  for (size_t i = 0; end != std::string::npos && i <= end && shown.size() < 48; ++i) {
    const unsigned char c = static_cast<unsigned char>(record[i]);
    char escape[8];
    std::snprintf(escape, sizeof escape, "\\x%02X", c);
    shown += c >= 0x20 && c < 0x7F ? std::string(1, static_cast<char>(c)) : std::string(escape);
  }
  return end != std::string::npos && end >= 48 ? shown + "..." : shown;
}

// Where the filter reads the value of record n: after a field name of a
// fixed size, which the filter exports.
size_t valueColumn(const Filter &filter, int n) {
  const size_t sizes[11] = {10, 10, 10, 7, 8, 8, 7, 9, 9, 10, 7};
  return filter.fieldNameSizes ? filter.fieldNameSizes[n] : sizes[n];
}

// For a record that names its field (`name`, any case) but not where the
// filter reads it: what the record reads and from which character its value
// is taken. "" for a record laid out as usual, or one that is not that field
// at all (another kind of file).
std::string misplacedNote(const Filter &filter, const std::string &first, int n, const std::string &name) {
  const std::string record = recordOf(first, n);
  const size_t column = valueColumn(filter, n);
  if (lowerCase(record).find(name) == std::string::npos || lowerCase(record.substr(0, column)) == name + ": ")
    return "";
  return " (record " + std::to_string(n) + " reads \"" + shownRecord(record) + "\"; its value is read from character " +
         std::to_string(column + 1) + " on, after \"" + name + ": \")";
}

std::string sizeText(long width, long height) {
  return "image size " + std::to_string(width) + "x" + std::to_string(height) +
         " is out of range (1 to 32767 pixels a side)";
}

// Why convert would refuse the header of these first bytes, in words, or ""
// when it takes them: the verdict is the filter's, the words the tool's.
std::string headerProblem(const Filter &filter, const std::string &first) {
  if (first.size() < kHeaderSize)
    return "the CALS header is cut short (" + std::to_string(first.size()) + " of 2048 bytes)";
  CalsHeader read;
  bool sizeReadable = false;
  const Verdict verdict = filterJudgesHeader(filter, first, read, sizeReadable);
  if (verdict == Verdict::Taken) return "";
  if (verdict == Verdict::Unjudged) return "out of memory to read the header";
  if (read.rasterType != 1) return "not a CALS Type 1 raster file" + misplacedNote(filter, first, 6, "rtype");
  long width = 0, height = 0;
  const bool pair = pairOf(recordValue(first, 8), width, height);
  const std::string note = misplacedNote(filter, first, 8, "rpelcnt");
  if (!sizeReadable && pair && note.empty() && (width > kMaxExtent || height > kMaxExtent))
    return sizeText(width, height);  // beyond 16 bits, which the filter does not cut down
  if (!sizeReadable) return "the CALS header gives no image size that can be read" + note;
  return sizeText(read.pelsPerLine, read.lineCount) + note;
}

// ---- One file's run ----------------------------------------------------------

enum class Source { File, Memory, Procedure };

// Standard input, output and error that were closed when the tool started.
// They are opened on /dev/null at once, so that no file the tool opens later
// takes their numbers (an image written to "standard output" would land in
// it); '-' then names a closed stream and fails.
bool standardClosed[3] = {false, false, false};

void openClosedStandardStreams() {
  for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
    if (fcntl(fd, F_GETFD) >= 0 || errno != EBADF) continue;
    standardClosed[fd] = true;
    const int opened = open("/dev/null", fd == STDIN_FILENO ? O_RDONLY : O_WRONLY);
    if (opened >= 0 && opened != fd) {
      dup2(opened, fd);
      close(opened);
    }
  }
}

// The name of an input or an output in messages: "-" is standard input or
// standard output.
std::string displayName(const std::string &input) { return input == "-" ? "standard input" : input; }
std::string outputName(const std::string &output) { return output == "-" ? "standard output" : output; }

// Why a named file cannot be read as a drawing, or "" when it can be opened.
std::string unreadable(const std::string &path) {
  struct stat info;
  if (stat(path.c_str(), &info) != 0) return std::strerror(errno);
  if (S_ISDIR(info.st_mode)) return std::strerror(EISDIR);
  if (access(path.c_str(), R_OK) != 0) return std::strerror(errno);
  return "";
}

// An input that cannot be positioned: standard input ("-"), a FIFO, a
// character device or a socket. It is read as the filter asks for bytes, and
// only what the filter may still ask for is kept: the header (the first 2048
// bytes, which the filter reads in several passes) and, of the image data
// that follows and is read front to back, a stretch behind the position, so
// that a seek back a little way still finds its bytes. Memory stays bounded
// whatever follows the drawing in a pipe.
constexpr int64_t kKeptBehind = 64 * 1024;   // held behind the position
constexpr int64_t kDropAtOnce = 256 * 1024;  // bytes dropped at a time, so that dropping stays cheap

struct StreamedInput {
  std::string path;     // "-": standard input
  int timeoutMs = -1;   // the longest wait for more bytes; -1: no limit
  int fd = -1;
  bool opened = false;  // open() was tried
  std::string header;   // bytes 0 to 2047, as far as read
  std::string held;     // bytes from heldFrom up to received
  int64_t heldFrom = 0;
  int64_t received = 0; // bytes read from the source so far
  bool ended = false;   // the source has no more bytes
  bool stopped = false; // a stop signal ended a wait
  std::string failure;  // why the source could not be read: a whole message

  StreamedInput() = default;
  StreamedInput(const StreamedInput &) = delete;
  StreamedInput &operator=(const StreamedInput &) = delete;
  ~StreamedInput() {
    if (fd > STDIN_FILENO) close(fd);  // standard input is not ours to close
  }

  // Bytes just read, kept where the filter may ask for them.
  void take(const char *bytes, size_t count) {
    if (received < static_cast<int64_t>(kHeaderSize))
      header.append(bytes, std::min(count, kHeaderSize - static_cast<size_t>(received)));
    held.append(bytes, count);
    received += static_cast<int64_t>(count);
  }
  // Drops what lies well behind `position` (the header stays in `header`).
  void forgetBefore(int64_t position) {
    const int64_t drop = position - kKeptBehind - heldFrom;
    if (drop < kDropAtOnce) return;
    held.erase(0, static_cast<size_t>(drop));
    heldFrom += drop;
  }
  // Whether the byte at `position` is still held, or yet to be read.
  bool reachable(int64_t position) const {
    return position < static_cast<int64_t>(header.size()) || position >= heldFrom;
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
  if (in.path == "-" && standardClosed[STDIN_FILENO]) {
    in.failure = "cannot read standard input: it is closed";
    return false;
  }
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

// Reads until `size` bytes have been received or the input ends or fails.
// The stream library's offsets are signed 32-bit: more than that is never
// read.
void readStreamedInput(StreamedInput &in, int64_t size) {
  size = std::min<int64_t>(size, INT32_MAX);
  char chunk[65536];
  while (in.received < size && !in.ended && in.failure.empty() && !in.stopped) {
    if (!openStreamedInput(in) || !waitForInput(in)) return;
    const size_t room = static_cast<size_t>(std::min<int64_t>(sizeof chunk, INT32_MAX - in.received));
    const ssize_t got = read(in.fd, chunk, room);
    if (got > 0) in.take(chunk, static_cast<size_t>(got));
    else if (got == 0) in.ended = true;
    else if (errno != EAGAIN && errno != EINTR)
      in.failure = "cannot read " + displayName(in.path) + ": " + std::strerror(errno);
  }
}

// ---- The driver's scratch folder -------------------------------------------------
//
// The driver lays some images out in an unnamed scratch file in $TMPDIR (or
// /tmp) before they go to the output: every PDF, and a TIFF whose output is
// not a regular file at its start (libtiff seeks back to finish the file).
// A failure there is not the output's: the tool names the folder.

std::string scratchFolder() {
  const char *folder = std::getenv("TMPDIR");
  return folder && *folder ? folder : "/tmp";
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

// One of the filter's error reports. For damaged data the report's words
// tell how far the image got; for a driver's failure to create or write the
// output, `error` keeps the system's reason (errno when the report came).
struct Report {
  int32_t code = 0;
  bool hasWords = false;
  long rows = 0, lines = 0;
  bool ended = false;
  int error = 0;
  bool scratchFull = false;  // the scratch folder had no room left when the report came
};

struct Run {
  std::string input;
  std::string output;
  size_t worker = 0;
  StreamedInput *streamed = nullptr;  // set for an input that cannot be positioned
  std::string headerProblem;          // why the filter refuses the header, in words, or ""
  bool headerCutShort = false;        // the file ends before its image data
  bool scratch = false;               // the driver lays the image out in a scratch file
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

// The system's reason behind a driver's failure to write `output`: errno as
// the report found it.
std::string outputReason(int error) { return error != 0 ? std::strerror(error) : "the driver gave no reason"; }

// One report or result of the filter, in words, naming the file at fault.
void sayFailure(const Run &run, const Report &report) {
  const std::string input = displayName(run.input);
  const int32_t code = report.code;
  if (code == kDamaged && report.hasWords) {
    if (report.ended)
      say("%s: image data ends after %ld of %ld lines (error 21)", input.c_str(), report.rows, report.lines);
    else
      say("%s: image data damaged at line %ld of %ld (error 21)", input.c_str(), report.rows + 1, report.lines);
  } else if ((code == 15 || code == 19) && !run.output.empty() && report.scratchFull) {
    say("cannot write %s: %s in the scratch folder %s, where the image is laid out (error %d)",
        outputName(run.output).c_str(), outputReason(report.error).c_str(), scratchFolderName().c_str(), code);
  } else if ((code == 15 || code == 19) && !run.output.empty()) {
    say("cannot %s %s: %s (error %d)", code == 15 ? "create" : "write", outputName(run.output).c_str(),
        outputReason(report.error).c_str(), code);
  } else if (code == -23 && !run.headerProblem.empty()) {
    say("%s: %s (error %d)", input.c_str(), run.headerProblem.c_str(), code);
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
            if (after == poll) signalSelf(interruptSignal);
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
      // Judged now: the scratch file may be gone, and its room free, later.
      report.scratchFull = run->scratch && (error == ENOSPC || error == EDQUOT) && scratchFolderIsFull();
      if (code == kDamaged && arguments) {
        report.hasWords = true;
        report.rows = static_cast<long>(arguments[G4_REPORT_ROWS]);
        report.lines = static_cast<long>(arguments[G4_REPORT_LINES]);
        report.ended = arguments[G4_REPORT_ENDED] != 0;
      }
      run->reported.push_back(report);
      if (interruptOnReport) signalSelf(interruptSignal);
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

// Copies what is held of [position, position + count) into `into`.
int64_t copyHeld(const StreamedInput &in, int64_t position, void *into, int64_t count) {
  int64_t copied = 0;
  auto *out = static_cast<char *>(into);
  const int64_t inHeader = static_cast<int64_t>(in.header.size());
  if (position < inHeader) {
    copied = std::min(count, inHeader - position);
    std::memcpy(out, in.header.data() + position, static_cast<size_t>(copied));
  }
  const int64_t at = position + copied;
  if (copied < count && at >= in.heldFrom && at < in.received) {
    const int64_t take = std::min(count - copied, in.received - at);
    std::memcpy(out + copied, in.held.data() + (at - in.heldFrom), static_cast<size_t>(take));
    copied += take;
  }
  return copied;
}

intptr_t procRead(ProcStream &stream, void *into, intptr_t count) {
  if (count <= 0) return 0;
  if (stream.file) return static_cast<intptr_t>(std::fread(into, 1, static_cast<size_t>(count), stream.file));
  StreamedInput &in = *stream.streamed;
  if (!in.reachable(stream.position)) return -1;  // dropped: the filter reads its data front to back
  readStreamedInput(in, stream.position + count);
  const int64_t got = copyHeld(in, stream.position, into, count);
  // A failed source reads as a failure, never as the end of the data.
  if (got == 0 && !in.ended) return -1;
  stream.position += got;
  in.forgetBefore(stream.position);
  return static_cast<intptr_t>(got);
}

// The filter seeks to the end only to learn the length, for its progress
// share: an input not yet read to its end has none (-1, which the filter
// takes for an unknown length), rather than being read whole to find it.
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
    if (!in.ended) return -1;
    base = in.received;
  }
  const int64_t position = base + offset;
  if (position < 0 || position > INT32_MAX || !in.reachable(position)) return -1;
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
  std::string format;      // png, pbm, tiff, pdf, null or empty
  uint32_t dpi = 0;        // --dpi; 0: the header's density
  bool json = false;       // info: one JSON object a line
  int threads = 1;         // compression threads the driver may use for each image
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
  std::vector<int> given;          // the options on the command line, as getopt_long names them
};

enum class Outcome { Converted, Failed, Stopped, Skipped };

// ---- Outputs -----------------------------------------------------------------
//
// The tool opens every output itself and hands the driver the descriptor
// (";fd=N" in the device name), so that an output path of any length works,
// a failure to create the output has the system's reason, and the temporary
// files of the images in flight are the tool's own, which a signal removes.
// The path is followed link by link (tools/output_path.h), and a symbolic
// link is never replaced:
//  - standard output ("-"), and a link into this process's descriptors
//    (/dev/stdout, /dev/fd/N, /proc/self/fd/N), are that descriptor, written
//    where it stands (so `>> out.png` appends and `> out.png` fills the file
//    the shell opened), and never removed;
//  - where the links lead to an existing file that is not a regular file (a
//    device, a FIFO), it is written in place and never removed;
//  - a folder is refused;
//  - anything else is written to a temporary file beside where the links
//    lead (TARGET.part<pid>-<n>, or .gp4-<pid>-<n>.part for a long name),
//    which takes TARGET's permission bits (and owner, as root) and is renamed
//    over TARGET when complete and removed otherwise, so that a failed or
//    stopped conversion leaves an existing TARGET as it was.

struct OutputFile {
  std::string path;       // as given, for messages ("-": standard output)
  std::string target;     // where the temporary file is renamed to: `path` with its links resolved
  std::string temporary;  // the file that stands in for the output, or ""
  int fd = -1;
  bool ownsFd = false;    // false for standard output and a descriptor named by a link: the caller's
  InFlight *slot = nullptr;
};

std::atomic<unsigned> temporaryCounter{0};

// Creates a temporary file beside the target, published in the worker's
// slot before it is made so that an ending signal waits for it; 0 or the
// errno value. A file it replaces passes on its mode (the temporary file is
// private until then).
int createTemporary(OutputFile &out, const struct stat *replaced) {
  for (int attempt = 0; attempt < 100; ++attempt) {
    const std::string name = tools::temporaryBeside(out.target, "gp4", temporaryCounter.fetch_add(1));
    if (name.size() >= sizeof out.slot->temporary) return ENAMETOOLONG;
    std::memcpy(out.slot->temporary, name.c_str(), name.size() + 1);
    out.slot->state = kCreating;
    if (endingNow) {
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
    pollfd wake{wakePipe[0], POLLIN, 0};
    poll(&wake, wakePipe[0] >= 0 ? 1 : 0, 20);  // the stop wakes it at once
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
  if (fd <= STDERR_FILENO && fd >= 0 && standardClosed[fd]) {
    why = out.path == "-" ? "cannot write standard output: it is closed"
                          : "cannot write " + name + ": descriptor " + std::to_string(fd) + " is closed";
  } else if (!tools::isInheritedDescriptor(fd) || flags < 0) {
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

// Opens `path` for the driver; false with the message in `why`, or with
// `stopped` set when a stop ended the wait for a FIFO's reader.
bool openOutput(OutputFile &out, const std::string &path, const Options &options, InFlight &slot, std::string &why,
                bool &stopped) {
  out.path = path;
  out.slot = &slot;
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

// Gives a temporary file the target's name when `keep` (never over a file
// that appeared meanwhile with --no-clobber: then `skipped`), removes it
// otherwise. False, with the message in `why`, when the output could not be
// completed.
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

// The first device name: only names the output, whose descriptor the driver
// writes to; the filter takes at most 143 characters.
std::string driverName(const std::string &output) {
  if (output.size() <= kFieldLimit) return output;
  const std::string base = output.substr(output.rfind('/') + 1);
  return base.substr(0, kFieldLimit);
}

// What the driver is told besides the output's name: the format, the
// density, its share of the cores and the descriptor (docs/gp4.md, "The
// reference driver").
std::string deviceName(const Options &options, const std::string &format, const HeaderFacts &facts, int fd) {
  if (format == "null") return format;
  const uint32_t dpi = options.dpi != 0 ? options.dpi : facts.dpi;
  std::string name = format + ";dpi=" + std::to_string(dpi) + ";threads=" + std::to_string(options.threads);
  // The driver writes a picture the data did not finish only when asked to.
  if (options.keepPartial) name += ";partial=keep";
  if (fd >= 0) name += ";fd=" + std::to_string(fd);
  return name;
}

// ---- The import --------------------------------------------------------------

// Says why a failed import failed: the input's own failure when it could not
// be read, else each error the filter reported (once per code), else its
// result.
void sayImportFailure(const Run &run, int32_t result) {
  if (run.streamed && !run.streamed->failure.empty()) {
    say("%s", run.streamed->failure.c_str());
    return;
  }
  if (result == kDamaged && run.headerCutShort) {
    // A header whose records the filter could read, in a file that ends
    // before the image data: the first cause is the header's.
    say("%s: %s (error 21)", displayName(run.input).c_str(), run.headerProblem.c_str());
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

// The header as the tool sees it, before the filter reads the file: from the
// buffer of a streamed input (its first 2048 bytes are read here), else from
// a regular file.
HeaderFacts factsBeforeImport(const std::string &input, StreamedInput *streamed) {
  if (!streamed) return readHeaderFacts(input);
  readStreamedInput(*streamed, kHeaderSize);
  if (!streamed->failure.empty() || streamed->stopped) return HeaderFacts();
  return headerFactsOf(streamed->header);
}

Outcome convertOne(const Filter &filter, const Options &options, const std::string &input,
                   const std::string &output, const std::string &format, size_t worker, InFlight &slot) {
  Run run;
  run.input = input;
  run.output = output;
  run.worker = worker;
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
  // A file that cannot be read (missing, a folder) fails before its output
  // is touched, with the system's reason.
  if (!run.streamed && !unreadable(input).empty()) {
    say("cannot open %s: %s", input.c_str(), unreadable(input).c_str());
    return Outcome::Failed;
  }
  const HeaderFacts facts = factsBeforeImport(input, run.streamed);
  if (streamed.stopped) return Outcome::Stopped;
  if (!streamed.failure.empty()) {
    say("%s", streamed.failure.c_str());
    return Outcome::Failed;
  }
  run.headerCutShort = facts.first.size() < kHeaderSize;

  OutputFile out;
  std::string why;
  bool stoppedOpening = false;
  if (!output.empty() && !openOutput(out, output, options, slot, why, stoppedOpening)) {
    if (stoppedOpening) return Outcome::Stopped;
    say("%s", why.c_str());
    return Outcome::Failed;
  }
  bool skipped = false;
  run.scratch = usesScratchFile(format, out.fd);
  if (run.scratch && !scratchFileProblem().empty()) {
    say("cannot write %s: %s", outputName(output).c_str(), scratchFileProblem().c_str());
    finishOutput(out, false, false, why, skipped);
    return Outcome::Failed;
  }
  StatusRecord status{};
  status.statusData = reinterpret_cast<intptr_t>(&run);
  status.statusProc = statusProc;
  InterpretStructure interpret{};
  interpret.statusRecord = &status;
  interpret.setupHandle = filter.createSetup();
  if (!interpret.setupHandle) {
    say("%s: the filter cannot make a setup block (out of memory)", input.c_str());
    finishOutput(out, false, false, why, skipped);
    return Outcome::Failed;
  }
  std::string name = filterPath(input);
  void *block = nullptr;
  if (source == Source::Memory) {
    block = loadIntoMemory(filter, input);
    if (!block) {
      say("cannot open %s: %s", input.c_str(), std::strerror(errno));
      filter.destroySetup(interpret.setupHandle);
      finishOutput(out, false, false, why, skipped);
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

  const std::string device = deviceName(options, format, facts, out.fd);
  errno = 0;  // a report of the driver's failure reads the reason from errno
  const int32_t result =
      filter.importFile(0, device.c_str(), driverName(output).c_str(), name.c_str(), &interpret);
  filter.destroySetup(interpret.setupHandle);
  if (block) filter.globalFree(block);

  // A stopped picture leaves no output; one finished before the stop is
  // kept. An input whose reading a stop cut short was stopped too.
  const bool stopped = result == kEscape || (result != 0 && streamed.stopped);
  if (result == 0) {
    if (finishOutput(out, true, options.noClobber, why, skipped) || out.path.empty()) return Outcome::Converted;
    if (skipped) return Outcome::Skipped;
    say("%s", why.c_str());
    return Outcome::Failed;
  }
  if (!stopped) {
    // The header's reason in words, only now that the filter refused it: the
    // words need no memory of the filter's in a run that succeeds.
    bool header = result == FILTER_ERR_HEADER || (result == kDamaged && run.headerCutShort);
    for (const Report &report : run.reported) header = header || report.code == FILTER_ERR_HEADER;
    if (header) run.headerProblem = headerProblem(filter, facts.first);
    sayImportFailure(run, result);
  }
  // Damaged or cut-short image data, and nothing else: the driver has written
  // what could be drawn, which is incomplete; it is kept only when asked for,
  // and never after a stop, which the driver may have answered by dropping
  // the picture half written.
  bool onlyDamage = result == kDamaged;
  for (const Report &report : run.reported) onlyDamage = onlyDamage && report.code == kDamaged;
  const bool keep = options.keepPartial && onlyDamage && !interrupted && !output.empty() && format != "null";
  if (finishOutput(out, keep, options.noClobber, why, skipped) && keep)
    say("%s: incomplete image kept in %s", displayName(input).c_str(), outputName(output).c_str());
  else if (keep && !why.empty())
    say("%s", why.c_str());
  return stopped ? Outcome::Stopped : Outcome::Failed;
}

// ---- Command line ------------------------------------------------------------

const char kUsageText[] =
    "usage: gp4 info [--json] [--dpi N] [--source file|memory|proc] [--timeout S]\n"
    "                [--files-from LIST] FILE...\n"
    "       gp4 convert [options] IN OUT\n"
    "       gp4 convert [options] -o DIR [IN...] [--files-from LIST]\n"
    "\n"
    "Converts GP4 drawings (CALS Type 1 raster files with Group 4 data) to PNG, PBM,\n"
    "Group 4 TIFF or PDF, at the density of the file's header.\n"
    "\n"
    "  info                   one line a file: size, density, orientation; exits 1\n"
    "                         for a file convert would refuse, saying why\n"
    "  convert IN OUT         convert one file; the format comes from OUT's extension\n"
    "                         (.png, .pbm, .tif or .tiff, .pdf)\n"
    "  convert -o DIR IN...   convert each IN to DIR/NAME.png (or .pbm, .tif, .pdf)\n"
    "\n"
    "IN and FILE may be '-' for standard input, OUT '-' for standard output (with\n"
    "--format); FIFOs and other inputs that cannot be positioned are read as they\n"
    "come.\n"
    "\n"
    "options:\n"
    "  -o, --output-dir DIR   batch mode: write the images into DIR (made if missing)\n"
    "      --parents          batch mode: keep the inputs' folders below DIR\n"
    "                         (a/b/1.cal to DIR/a/b/1.png)\n"
    "  -n, --no-clobber       skip an output that exists\n"
    "  -j, --jobs N           convert N files at a time (default 1)\n"
    "      --format png|pbm|tiff|pdf|null\n"
    "                         output format (null: decode and draw, write nothing)\n"
    "      --dpi N            density of the output, instead of the header's (its\n"
    "                         rdensty record; 200 when it has none)\n"
    "      --json             info: one JSON object a line\n"
    "      --source file|memory|proc\n"
    "                         feed the filter a named file (default), the file in a\n"
    "                         memory block, or a stream procedure of the tool\n"
    "      --files-from LIST  read input paths from LIST, one a line ('-': standard input)\n"
    "  -0, --null             names in LIST end with a NUL byte, not a newline\n"
    "      --timeout S        fail an input that gives nothing to read, or a FIFO\n"
    "                         output without a reader, after S seconds\n"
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

const std::string kFormats = "png|pbm|tiff|pdf|null";

bool isFormat(const std::string &name) {
  return name == "png" || name == "pbm" || name == "tiff" || name == "pdf" || name == "null";
}

// The format a file name's extension asks for, or "".
std::string formatOfExtension(const std::string &extension) {
  if (extension == "tif") return "tiff";
  return isFormat(extension) && extension != "null" ? extension : "";
}

std::string extensionOfFormat(const std::string &format) { return format == "tiff" ? ".tif" : "." + format; }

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

// The filter's answer for one file: 0 with the size in `record`, or its code.
int32_t queryFileInfo(const Filter &filter, const Options &options, Run &run, FileInfoRecord &record) {
  record = FileInfoRecord{};
  record.declaredSize = sizeof record;
  const std::string &input = run.input;
  if (run.streamed)
    return filter.getFileInfo("", &record, reinterpret_cast<intptr_t>(&run), streamProc);
  if (options.source == Source::Memory) {
    void *block = loadIntoMemory(filter, input);
    if (!block) return 7;
    const int32_t result = filter.getFileInfo("", &record, reinterpret_cast<intptr_t>(block), nullptr);
    filter.globalFree(block);
    return result;
  }
  if (options.source == Source::Procedure)
    return filter.getFileInfo(filterPath(input).c_str(), &record, reinterpret_cast<intptr_t>(&run), streamProc);
  return filter.getFileInfo(filterPath(input).c_str(), &record, 0, nullptr);
}

std::string jsonString(const std::string &text) {
  std::string quoted = "\"";
  for (unsigned char c : text) {
    if (c == '"' || c == '\\') {
      quoted += '\\';
      quoted += static_cast<char>(c);
    } else if (c < 0x20) {
      char escape[8];
      std::snprintf(escape, sizeof escape, "\\u%04x", c);
      quoted += escape;
    } else {
      quoted += static_cast<char>(c);
    }
  }
  return quoted + "\"";
}

std::string orientationText(const HeaderFacts &facts, bool json) {
  if (!facts.orientationKnown) return json ? "null" : "unknown";
  const std::string pair = std::to_string(facts.pelPath) + (json ? ", " : ",") + std::to_string(facts.lineProgression);
  return json ? "[" + pair + "]" : pair;
}

void printInfo(const Options &options, const std::string &input, const FileInfoRecord &record,
               const HeaderFacts &facts) {
  const uint32_t dpi = options.dpi != 0 ? options.dpi : facts.dpi;
  const char *from = options.dpi != 0 ? "option" : facts.dpiFromHeader ? "header" : "default";
  const double inchesWide = static_cast<double>(record.item3) / dpi, inchesHigh = static_cast<double>(record.item4) / dpi;
  if (options.json) {
    std::printf("{\"file\": %s, \"width\": %d, \"height\": %d, \"dpi\": %u, \"dpi_from\": \"%s\", "
                "\"inches\": [%.3f, %.3f], \"orientation\": %s}\n",
                jsonString(input).c_str(), record.item3, record.item4, dpi, from, inchesWide, inchesHigh,
                orientationText(facts, true).c_str());
    return;
  }
  std::printf("%s: %dx%d, %u dpi%s, %.2fx%.2f in, orientation %s\n", input.c_str(), record.item3, record.item4,
              dpi, facts.dpiFromHeader || options.dpi != 0 ? "" : " (default)", inchesWide, inchesHigh,
              orientationText(facts, false).c_str());
}

// `info` is also a checker: a file convert would refuse fails, with the cause.
int runInfo(const Filter &filter, const Options &options) {
  int failed = 0;
  for (const std::string &input : options.inputs) {
    Run run;
    run.input = input;
    StreamedInput streamed;
    std::string why;
    if (isStreamedInput(input)) {
      streamed.path = input;
      streamed.timeoutMs = options.timeoutMs;
      run.streamed = &streamed;
    } else if (!unreadable(input).empty()) {
      why = "cannot open " + input + ": " + unreadable(input);
    }
    HeaderFacts facts;
    if (why.empty()) {
      facts = factsBeforeImport(input, run.streamed);
      if (streamed.stopped) break;
      // The filter's own verdict on the header, as convert's import reaches it.
      const std::string problem = streamed.failure.empty() ? headerProblem(filter, facts.first) : "";
      why = !streamed.failure.empty() ? streamed.failure : problem.empty() ? "" : displayName(input) + ": " + problem;
    }
    FileInfoRecord record{};
    if (why.empty()) {
      const int32_t result = queryFileInfo(filter, options, run, record);
      if (result != 0 && !streamed.failure.empty()) why = streamed.failure;
      else if (result != 0) why = displayName(input) + ": " + meaning(result) + " (error " + std::to_string(result) + ")";
    }
    if (why.empty()) {
      printInfo(options, input, record, facts);
      continue;
    }
    ++failed;
    say("%s", why.c_str());
    if (options.json) std::printf("{\"file\": %s, \"error\": %s}\n", jsonString(input).c_str(), jsonString(why).c_str());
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
  return path + "/" + stemOf(parts.back()) + extensionOfFormat(format);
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

// What an output names: standard output's file for "-".
std::string outputIdentityOf(const std::string &path) {
  struct stat info;
  if (path == "-")
    return fstat(STDOUT_FILENO, &info) == 0 ? "inode " + std::to_string(info.st_dev) + ":" + std::to_string(info.st_ino)
                                            : "-";
  return identityOf(path);
}

// Refuses every job whose output is one of the run's inputs or lists, by
// what the paths name (a hard link or symbolic link to an input counts), so
// that no input is overwritten, not even by another input's image.
void refuseOutputsThatAreInputs(std::vector<Job> &jobs, const Options &options) {
  std::map<std::string, std::string> inputs;
  for (const std::string &input : options.inputs) inputs.emplace(identityOf(input), input);
  for (const std::string &list : options.lists) inputs.emplace(identityOf(list), list);
  for (Job &job : jobs) {
    if (job.output.empty() || !job.refusal.empty()) continue;
    auto found = inputs.find(outputIdentityOf(job.output));
    if (found == inputs.end()) continue;
    const std::string output = outputName(job.output);
    job.refusal = found->second == job.input ? "its output " + output + " is the input itself"
                                             : "its output " + output + " is the input " +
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
                                   : options.outputDir + "/" + stemOf(input) + extensionOfFormat(format);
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
  if (options.noClobber && !job.output.empty() && job.output != "-" && lstat(job.output.c_str(), &info) == 0)
    return Outcome::Skipped;
  std::string why;
  if (options.parents && !job.output.empty() && !makeFolders(folderOf(job.output), why)) {
    say("cannot create the folder %s: %s", folderOf(job.output).c_str(), why.c_str());
    return Outcome::Failed;
  }
  return convertOne(filter, options, job.input, job.output, format, worker, slot);
}

int runConvert(const Filter &filter, Options &options) {
  std::vector<Job> jobs;
  std::string format = options.format;
  if (options.outputDir.empty()) {
    if (options.inputs.size() != 2) return usage("convert needs IN and OUT, or -o DIR and inputs");
    const std::string &out = options.inputs[1];
    if (out == "-" && format.empty()) return usage("writing to standard output ('-') needs --format " + kFormats);
    if (format.empty()) format = formatOfExtension(extensionOf(out));
    if (format.empty()) return usage("cannot tell the output format of " + out + "; use --format " + kFormats);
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
  // Each image's PNG compression gets its share of the cores, at most 4.
  const size_t cores = std::max(1u, std::thread::hardware_concurrency());
  options.threads = static_cast<int>(std::max<size_t>(1, std::min<size_t>(4, cores / workers)));
  // The slots live until the process ends: the signal thread may read them
  // at any moment, also after the workers are done.
  InFlight *slots = new InFlight[workers];
  inFlight = slots;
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
                kTimeoutOption, kVersionOption, kDpiOption, kJsonOption };

const option kLongOptions[] = {
    {"output-dir", required_argument, nullptr, 'o'},
    {"jobs", required_argument, nullptr, 'j'},
    {"format", required_argument, nullptr, kFormatOption},
    {"dpi", required_argument, nullptr, kDpiOption},
    {"json", no_argument, nullptr, kJsonOption},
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
    options.given.push_back(option);
    switch (option) {
      case 'o': options.outputDir = optarg; break;
      case 'j':
        if (!wholeNumber(optarg, 1, 256, number))
          return usage(std::string("-j needs a number from 1 to 256, not '") + optarg + "'");
        options.jobs = static_cast<int>(number);
        break;
      case kFormatOption:
        // Case-blind, as the extensions are: PNG, TIFF, Tif.
        options.format = lowerCase(optarg);
        if (options.format == "tif") options.format = "tiff";
        if (!isFormat(options.format)) return usage("--format needs " + kFormats + ", not '" + optarg + "'");
        break;
      case kDpiOption:
        if (!wholeNumber(optarg, 1, 65535, number))
          return usage(std::string("--dpi needs a number from 1 to 65535, not '") + optarg + "'");
        options.dpi = static_cast<uint32_t>(number);
        break;
      case kJsonOption: options.json = true; break;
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

// Whether an option means something to the command: info reads headers
// (--json, --dpi, --source, --timeout, the lists), convert everything but
// --json. --help and --version stand alone; so does --quiet, which a script
// may give every command (info has no progress bar to leave out).
bool belongsTo(const std::string &command, int option) {
  if (option == 'h' || option == kVersionOption || option == 'q') return true;
  if (command == "convert") return option != kJsonOption;
  return option == kJsonOption || option == kDpiOption || option == kSourceOption || option == kTimeoutOption ||
         option == kFilesFromOption || option == '0' || option == 'o';  // -o has its own message
}

// An option as --help names it.
std::string optionName(int option) {
  for (const struct option *o = kLongOptions; o->name; ++o)
    if (o->val == option) return std::string("--") + o->name;
  return std::string("-") + static_cast<char>(option);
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
  for (int option : options.given)
    if (!belongsTo(command, option)) return usage("option " + optionName(option) + " is for " + (command == "info" ? "convert" : "info") + ", not " + command);
  if (options.parents && options.outputDir.empty()) return usage("--parents needs -o DIR");
  if (single && !options.lists.empty()) return usage("--files-from needs -o DIR");
  return -1;
}

}  // namespace

int main(int argc, char **argv) {
  tools::recordInheritedDescriptors();
  openClosedStandardStreams();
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
  startSignalThread();
  code = runConvert(filter, options);
  dlclose(driver);
  if (interrupted) dieBy(interrupted);
  return code;
}
