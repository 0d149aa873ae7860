// gp4: converts GP4 (CALS Type 1, Group 4) drawings to PNG or PBM.
//
// It is an ordinary host of the filter: it loads ibgp4.flt at run time, finds
// the filter's entries through the table that fltLoadPointers hands out, and
// imports with the reference driver cgidrv.flt, which it makes the filter find
// by putting its own folder (and the installed library folder) first on
// LD_LIBRARY_PATH.
#include <dlfcn.h>
#include <fcntl.h>
#include <limits.h>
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
#include <fstream>
#include <iostream>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <ibgp4/ibgp4.h>

namespace {

// ---- Exit codes ------------------------------------------------------------

constexpr int kOk = 0, kFailed = 1, kUsage = 2, kInterrupted = 130;

constexpr int32_t kEscape = 61;
constexpr int32_t kDamaged = 21;  // damaged image data, or data that ends early
constexpr size_t kFieldLimit = FILTER_STRING_SIZE - 1;  // longest name the filter takes

volatile sig_atomic_t interrupted = 0;

// What a second Ctrl-C removes before the tool ends: the driver's temporary
// files of this run's outputs, named OUTPUT.part<pid>-<n> beside OUTPUT. All
// outputs of a run share one folder. Filled in before the conversions start
// and only read afterwards, so that the signal handler may look at it.
struct Temporaries {
  std::string folder;              // the outputs' folder
  std::string marker;              // ".part<pid>-"
  std::vector<std::string> names;  // the outputs' file names, sorted
};
Temporaries temporaries;
std::atomic<bool> temporariesReady{false};

// Whether `name` is "<one of the outputs>.part<pid>-<digits>". Uses no
// allocation: it runs in the signal handler.
bool isOurTemporary(const char *name) {
  size_t end = std::strlen(name), digits = end;
  while (digits > 0 && name[digits - 1] >= '0' && name[digits - 1] <= '9') --digits;
  const size_t marker = temporaries.marker.size();
  if (digits == end || digits < marker) return false;
  if (std::memcmp(name + digits - marker, temporaries.marker.data(), marker) != 0) return false;
  const size_t stem = digits - marker;
  size_t low = 0, high = temporaries.names.size();
  while (low < high) {
    const size_t middle = low + (high - low) / 2;
    const std::string &candidate = temporaries.names[middle];
    int order = std::memcmp(candidate.data(), name, std::min(candidate.size(), stem));
    if (order == 0) order = candidate.size() < stem ? -1 : candidate.size() > stem ? 1 : 0;
    if (order == 0) return true;
    if (order < 0) low = middle + 1;
    else high = middle;
  }
  return false;
}

// Unlinks the temporary files of the outputs in flight, with async-signal-safe
// calls only (the folder is read with getdents64, not opendir).
void removeTemporaries() {
  if (!temporariesReady.load()) return;
  const int folder = open(temporaries.folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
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
        if (isOurTemporary(entry->name) && unlinkat(folder, entry->name, 0) == 0) removed = true;
        at += entry->length;
      }
    }
    if (!removed) break;
  }
  close(folder);
}

// The first Ctrl-C asks the conversions to stop; a second one ends the tool
// at once, after removing the temporary files the driver has open.
void onInterrupt(int) {
  if (!interrupted) {
    interrupted = 1;
    return;
  }
  const int saved = errno;
  removeTemporaries();
  signal(SIGINT, SIG_DFL);
  raise(SIGINT);  // delivered, and fatal, when the handler returns
  errno = saved;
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
// unload it once per file.
void *prepareDriver() {
  std::string path;
  for (const std::string &folder : libraryFolders()) path += folder + ":";
  if (const char *old = std::getenv("LD_LIBRARY_PATH")) path += old;
  else if (!path.empty()) path.pop_back();
  setenv("LD_LIBRARY_PATH", path.c_str(), 1);
  for (const std::string &folder : libraryFolders()) {
    std::string driver = folder + "/cgidrv.flt";
    if (access(driver.c_str(), R_OK) == 0) return dlopen(driver.c_str(), RTLD_LAZY | RTLD_LOCAL);
  }
  return nullptr;
}

// ---- Messages --------------------------------------------------------------

const char *meaning(int32_t code) {
  switch (code) {
    case 7: return "cannot open the file";
    case -23: return "not a CALS Type 1 raster file, or one whose orientation or size (none, or more than 32767 pixels a side) cannot be drawn";
    case 21: return "the Group 4 image data is damaged";
    case 27: return "out of memory, or the graphics driver cgidrv.flt could not be found or loaded";
    case kEscape: return "stopped";
    case -1: return "out of memory for the image strip";
    case 15: return "cannot create the output file";
    case 19: return "cannot write the output file";
    case 65: return "the driver cannot use the output format or picture size";
    case 9: case 12: case 13: case 14: case 23: case 25: case 26: return "the graphics driver failed";
    case 17921: case 17922: case 17923: return "cannot read the CALS header";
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

// ---- The CALS header, as the tool reads it ------------------------------------
//
// The filter gives the image size; the tool itself reads the density (record
// 9), the orientation (record 7), and checks what the filter would refuse, so
// that `info` can tell a file convert would refuse and say why.

constexpr size_t kHeaderSize = 2048, kRecordSize = 128;
constexpr uint32_t kDefaultDpi = 200;  // the CALS default density
constexpr long kMaxExtent = 32767;     // the largest side the filter draws

struct HeaderFacts {
  std::string problem;  // why convert would refuse the file, or ""
  long width = 0, height = 0;
  long pelPath = 0, lineProgression = 0;
  bool orientationKnown = false;  // record 7 holds a pair of numbers
  uint32_t dpi = kDefaultDpi;
  bool dpiFromHeader = false;
};

// The text of record n after its field name ("rdensty: "), without the
// trailing blanks.
std::string recordValue(const std::string &header, int n) {
  std::string record = header.substr(static_cast<size_t>(n) * kRecordSize, kRecordSize);
  const size_t colon = record.find(':');
  std::string value = colon == std::string::npos ? "" : record.substr(colon + 1);
  const size_t end = value.find_last_not_of(" \t\r\n");
  return end == std::string::npos ? "" : value.substr(0, end + 1);
}

// The number at `at` as the filter reads one (leading blanks, digits up to
// the first non-digit); -1 when there are no digits. Values are not cut to
// 16 bits: the size as written is what counts.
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

std::string fieldName(const std::string &header, int n) {
  std::string name = header.substr(static_cast<size_t>(n) * kRecordSize, kRecordSize);
  name = name.substr(0, name.find(':'));
  for (char &c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return name;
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

HeaderFacts readHeaderFacts(const std::string &path) {
  HeaderFacts facts;
  // Only a regular file is read twice: what the tool read from a pipe or a
  // device would be missing from what the filter reads.
  struct stat info;
  if (stat(path.c_str(), &info) == 0 && !S_ISREG(info.st_mode)) return facts;
  std::ifstream in(path, std::ios::binary);
  std::string header(kHeaderSize, ' ');
  in.read(&header[0], static_cast<std::streamsize>(kHeaderSize));
  const size_t got = static_cast<size_t>(in.gcount());
  if (got < kHeaderSize) {
    facts.problem = "the CALS header is cut short (" + std::to_string(got) + " of 2048 bytes)";
    return facts;
  }
  // The type is the first field of record 6, read from its first digit 1 to 9
  // (the filter skips zeros too).
  std::string type = recordValue(header, 6);
  type = type.substr(0, type.find(' ', type.find_first_not_of(' ')));
  size_t at = type.find_first_of("123456789");
  if (at == std::string::npos || numberAt(type, at) != 1) {
    facts.problem = "not a CALS Type 1 raster file";
    return facts;
  }
  facts.orientationKnown = pairOf(recordValue(header, 7), facts.pelPath, facts.lineProgression);
  if (!pairOf(recordValue(header, 8), facts.width, facts.height)) {
    facts.problem = "the CALS header gives no image size (rpelcnt)";
    return facts;
  }
  if (facts.width < 1 || facts.height < 1 || facts.width > kMaxExtent || facts.height > kMaxExtent) {
    facts.problem = "image size " + std::to_string(facts.width) + "x" + std::to_string(facts.height) +
                    " is out of range (1 to 32767 pixels a side)";
    return facts;
  }
  const uint32_t dpi = densityOf(header);
  facts.dpiFromHeader = dpi != 0;
  if (dpi != 0) facts.dpi = dpi;
  return facts;
}

// ---- One file's run ----------------------------------------------------------

enum class Source { File, Memory, Procedure };

struct Run {
  std::string input;
  std::string output;
  size_t worker = 0;
  std::vector<int32_t> reported;  // error codes the filter reported
};

// GP4_INTERRUPT_AFTER_POLLS=N makes the tool interrupt itself after N polls,
// so that the handling of Ctrl-C can be tested without timing; N,M,...
// interrupts after each count in the list (50,50: twice at the 50th poll).
std::vector<long> interruptAfterPolls;
std::atomic<long> polls{0};

// The filter's code for a run, with the output's name when the output is at fault.
void sayFailure(const Run &run, int32_t code) {
  const bool output = (code == 15 || code == 19) && !run.output.empty();
  say("%s: %s%s%s (error %d)", run.input.c_str(), meaning(code), output ? " " : "", output ? run.output.c_str() : "",
      code);
}

// The filter's report of damaged image data tells how far the image got: the
// rows drawn, the lines the header declares, and whether the data ran out.
void sayDataFailure(const Run &run, const intptr_t *words) {
  const long rows = static_cast<long>(words[G4_REPORT_ROWS]);
  const long lines = static_cast<long>(words[G4_REPORT_LINES]);
  if (words[G4_REPORT_ENDED] != 0)
    say("%s: image data ends after %ld of %ld lines (error 21)", run.input.c_str(), rows, lines);
  else
    say("%s: image data damaged at line %ld of %ld (error 21)", run.input.c_str(), rows + 1, lines);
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
            if (after == poll) raise(SIGINT);
        }
        progress.update(run->worker, value1);
        return interrupted ? 1 : 0;
      }
      return 0;  // the device-open notice
    case 2:
      return code == kEscape && interrupted ? 1 : 0;
    case 3:
      run->reported.push_back(code);
      if (code == kDamaged && arguments) sayDataFailure(*run, arguments);
      else if (code != kEscape) sayFailure(*run, code);
      return 0;
    default:
      return 0;
  }
}

// The stream procedure of --source proc: the filter reads the file through
// the tool. Its instance is the path; the open makes a FILE * the instance of
// the stream.
intptr_t streamProc(intptr_t instance, int32_t operation, intptr_t a, intptr_t b) {
  switch (operation) {
    case 1: {  // open: instance is the Run, a the name (unused), b the mode
      if (b != 0) return 0;  // reading only
      const Run *run = reinterpret_cast<const Run *>(instance);
      FILE *file = std::fopen(run->input.c_str(), "rb");
      return reinterpret_cast<intptr_t>(file);
    }
    case 2: {
      FILE *file = reinterpret_cast<FILE *>(instance);
      if (b <= 0) return 0;
      return static_cast<intptr_t>(std::fread(reinterpret_cast<void *>(a), 1, static_cast<size_t>(b), file));
    }
    case 3:
      return -1;
    case 4: {
      FILE *file = reinterpret_cast<FILE *>(instance);
      const int32_t offset = *reinterpret_cast<const int32_t *>(a);
      const int origin = b == 1 ? SEEK_CUR : b == 2 ? SEEK_END : SEEK_SET;
      if (std::fseek(file, offset, origin) != 0) return -1;
      long position = std::ftell(file);
      return position > INT32_MAX ? -1 : static_cast<intptr_t>(position);
    }
    case 5:
      std::fclose(reinterpret_cast<FILE *>(instance));
      return 0;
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
  std::string format;  // png, pbm, tiff, pdf, null or empty
  uint32_t dpi = 0;    // --dpi; 0: the header's density
  bool json = false;   // info: one JSON object a line
  int threads = 1;     // compression threads the driver may use for each image
  Source source = Source::File;
  bool keepPartial = false;
  bool quiet = false;
  int jobs = 1;
  std::string outputDir;
  std::vector<std::string> inputs;
};

enum class Outcome { Converted, Failed, Stopped };

// What the driver is told besides the output path: the format, the density
// and its share of the cores (docs/gp4.md, "The reference driver").
std::string deviceName(const Options &options, const std::string &format, const std::string &input) {
  if (format == "null") return format;
  const uint32_t dpi = options.dpi != 0 ? options.dpi : readHeaderFacts(input).dpi;
  // The driver writes a picture the data did not finish only when asked to.
  return format + ";dpi=" + std::to_string(dpi) + ";threads=" + std::to_string(options.threads) +
         (options.keepPartial ? ";partial=keep" : "");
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
  // The filter takes names of at most 143 characters; a longer input path is
  // read through the tool's stream procedure instead, which gives the same image.
  Source source = options.source;
  if (source == Source::File && filterPath(input).size() > kFieldLimit) source = Source::Procedure;

  StatusRecord status{};
  status.statusData = reinterpret_cast<intptr_t>(&run);
  status.statusProc = statusProc;
  InterpretStructure interpret{};
  interpret.statusRecord = &status;
  interpret.setupHandle = filter.createSetup();
  if (!interpret.setupHandle) {
    say("%s: the filter cannot make a setup block", input.c_str());
    return Outcome::Failed;
  }
  std::string name = filterPath(input);
  void *block = nullptr;
  if (source == Source::Memory) {
    block = loadIntoMemory(filter, input);
    if (!block) {
      say("%s: %s", input.c_str(), std::strerror(errno));
      filter.destroySetup(interpret.setupHandle);
      return Outcome::Failed;
    }
    status.memoryBlock = block;
    name.clear();
  } else if (source == Source::Procedure) {
    filter.escapeSetup(interpret.setupHandle, 81, 4, reinterpret_cast<void *>(streamProc), 0, 0);
    interpret.streamInstance = reinterpret_cast<intptr_t>(&run);
    if (name.size() > kFieldLimit) name.clear();  // the procedure knows the path
  }

  const std::string device = deviceName(options, format, input);
  const int32_t result = filter.importFile(0, device.c_str(), output.c_str(), name.c_str(), &interpret);
  filter.destroySetup(interpret.setupHandle);
  if (block) filter.globalFree(block);

  if (result == kEscape || interrupted) {
    // A stopped picture leaves no output; one finished before the stop is kept.
    return result == 0 ? Outcome::Converted : Outcome::Stopped;
  }
  if (result != 0) {
    bool told = false;
    for (int32_t code : run.reported) told = told || code == result;
    if (!told) sayFailure(run, result);
  }
  if (result == kDamaged && options.keepPartial) {
    // Damaged or cut-short image data, and nothing else: the driver was told
    // to write what could be drawn. Without --keep-partial it writes nothing
    // and an existing target stays as it was.
    bool onlyDamage = true;
    for (int32_t code : run.reported) onlyDamage = onlyDamage && code == kDamaged;
    if (onlyDamage) say("%s: incomplete image kept in %s", input.c_str(), output.c_str());
  }
  return result == 0 ? Outcome::Converted : Outcome::Failed;
}

// ---- Command line ------------------------------------------------------------

const char kUsageText[] =
    "usage: gp4 info [--json] [--dpi N] [--source file|memory|proc] FILE...\n"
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
    "options:\n"
    "  -o, --output-dir DIR   batch mode: write the images into DIR\n"
    "  -j, --jobs N           convert N files at a time (default 1)\n"
    "  --format png|pbm|tiff|pdf|null\n"
    "                         output format (null: decode and draw, write nothing)\n"
    "  --dpi N                density of the output, instead of the header's (its\n"
    "                         rdensty record; 200 when it has none)\n"
    "  --json                 info: one JSON object a line\n"
    "  --source file|memory|proc\n"
    "                         feed the filter a named file (default), the file in a\n"
    "                         memory block, or a stream procedure of the tool\n"
    "  --files-from LIST      read input paths from LIST, one a line ('-': standard input)\n"
    "  --keep-partial         keep the incomplete image of a damaged file\n"
    "  -q, --quiet            no progress bar\n"
    "  -h, --help             this text\n"
    "  --version              the tool's and the filter's versions\n"
    "\n"
    "exit status: 0 all converted, 1 some failed, 2 usage error, 130 interrupted\n";

int usage(const char *problem = nullptr) {
  if (problem) std::fprintf(stderr, "gp4: %s\n", problem);
  std::fputs(kUsageText, stderr);
  return kUsage;
}

bool readList(const std::string &list, std::vector<std::string> &inputs) {
  std::istream *in = &std::cin;
  std::ifstream file;
  if (list != "-") {
    file.open(list);
    if (!file) return false;
    in = &file;
  }
  for (std::string line; std::getline(*in, line);) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (!line.empty()) inputs.push_back(line);
  }
  return !in->bad();  // a read error (a folder given as the list) is not an empty list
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

// Why a named file cannot be read as a drawing, or "" when it can be opened.
std::string unreadable(const std::string &path) {
  struct stat info;
  if (stat(path.c_str(), &info) != 0) return std::strerror(errno);
  if (S_ISDIR(info.st_mode)) return std::strerror(EISDIR);
  if (access(path.c_str(), R_OK) != 0) return std::strerror(errno);
  return "";
}

// The filter's answer for one file: 0 with the size in `record`, or its code.
int32_t queryFileInfo(const Filter &filter, const Options &options, const std::string &input,
                      FileInfoRecord &record) {
  record = FileInfoRecord{};
  record.declaredSize = sizeof record;
  Run run;
  run.input = input;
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
    std::string why = unreadable(input);
    HeaderFacts facts;
    FileInfoRecord record{};
    if (why.empty()) {
      facts = readHeaderFacts(input);
      why = facts.problem;
    }
    if (why.empty()) {
      const int32_t result = queryFileInfo(filter, options, input, record);
      if (result != 0) why = std::string(meaning(result)) + " (error " + std::to_string(result) + ")";
    }
    if (why.empty()) {
      printInfo(options, input, record, facts);
      continue;
    }
    ++failed;
    say("%s: %s", input.c_str(), why.c_str());
    if (options.json) std::printf("{\"file\": %s, \"error\": %s}\n", jsonString(input).c_str(), jsonString(why).c_str());
  }
  if (std::fflush(stdout) != 0 || std::ferror(stdout)) {
    say("cannot write the output: %s", std::strerror(errno));
    return kFailed;
  }
  return failed ? kFailed : kOk;
}

int runConvert(const Filter &filter, Options &options) {
  struct Job {
    std::string input, output;
    std::string sameOutputAs;  // an earlier input of the batch with the same output
  };
  std::vector<Job> jobs;
  std::string format = options.format;
  if (options.outputDir.empty()) {
    if (options.inputs.size() != 2) return usage("convert needs IN and OUT, or -o DIR and inputs");
    const std::string &out = options.inputs[1];
    if (format.empty()) format = formatOfExtension(extensionOf(out));
    if (format.empty())
      return usage(("cannot tell the output format of " + out + "; use --format " + kFormats).c_str());
    jobs.push_back({options.inputs[0], format == "null" ? "" : out, ""});
  } else {
    if (options.inputs.empty()) return usage("no input files");
    if (format.empty()) format = "png";
    struct stat info;
    if (stat(options.outputDir.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) {
      say("%s: not a folder", options.outputDir.c_str());
      return kFailed;
    }
    // Inputs of the same name in different folders would overwrite each
    // other's image: only the first of them is converted. An input named
    // twice is converted once.
    std::map<std::string, std::string> firstInput;
    for (const std::string &input : options.inputs) {
      Job job{input, format == "null" ? "" : options.outputDir + "/" + stemOf(input) + extensionOfFormat(format), ""};
      if (!job.output.empty()) {
        auto placed = firstInput.emplace(job.output, input);
        if (!placed.second && placed.first->second == input) continue;  // named twice: converted once
        if (!placed.second) job.sameOutputAs = placed.first->second;
      }
      jobs.push_back(job);
    }
  }

  if (format != "null" && !jobs.empty()) {
    const std::string &first = jobs.front().output;
    const size_t cut = first.rfind('/');
    temporaries.folder = cut == std::string::npos ? "." : cut == 0 ? "/" : first.substr(0, cut);
    temporaries.marker = ".part" + std::to_string(static_cast<long>(getpid())) + "-";
    for (const Job &job : jobs) temporaries.names.push_back(job.output.substr(job.output.rfind('/') + 1));
    std::sort(temporaries.names.begin(), temporaries.names.end());
    temporariesReady = true;
  }

  const size_t workers = std::max<size_t>(1, std::min<size_t>(static_cast<size_t>(options.jobs), jobs.size()));
  // Each image's PNG compression gets its share of the cores, at most 4.
  const size_t cores = std::max(1u, std::thread::hardware_concurrency());
  options.threads = static_cast<int>(std::max<size_t>(1, std::min<size_t>(4, cores / workers)));
  progress.start(!options.quiet && isatty(STDERR_FILENO), jobs.size(), workers);
  std::atomic<size_t> next{0}, converted{0}, failed{0}, stopped{0};
  auto work = [&](size_t worker) {
    for (;;) {
      if (interrupted) return;
      const size_t index = next.fetch_add(1);
      if (index >= jobs.size()) return;
      if (!jobs[index].sameOutputAs.empty()) {
        say("%s: not converted: %s is the output of %s", jobs[index].input.c_str(), jobs[index].output.c_str(),
            jobs[index].sameOutputAs.c_str());
        ++failed;
        progress.finished(worker);
        continue;
      }
      switch (convertOne(filter, options, jobs[index].input, jobs[index].output, format, worker)) {
        case Outcome::Converted: ++converted; break;
        case Outcome::Failed: ++failed; break;
        case Outcome::Stopped: ++stopped; break;
      }
      progress.finished(worker);
    }
  };
  std::vector<std::thread> threads;
  for (size_t w = 1; w < workers; ++w) threads.emplace_back(work, w);
  work(0);
  for (std::thread &thread : threads) thread.join();
  progress.end();

  if (interrupted) {
    say("interrupted: %zu converted, %zu failed, %zu not done", converted.load(), failed.load(),
        jobs.size() - converted.load() - failed.load());
    return kInterrupted;
  }
  if (!options.outputDir.empty())
    say("%zu converted, %zu failed", converted.load(), failed.load());
  return failed ? kFailed : kOk;
}

}  // namespace

int main(int argc, char **argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  Options options;
  std::string command;
  std::vector<std::string> lists;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string &arg = args[i];
    auto value = [&](std::string &into) {
      if (i + 1 >= args.size()) return false;
      into = args[++i];
      return true;
    };
    std::string text;
    if (arg == "-h" || arg == "--help") {
      std::fputs(kUsageText, stdout);
      return kOk;
    } else if (arg == "--version") {
      command = "version";
    } else if (arg == "-o" || arg == "--output-dir") {
      if (!value(options.outputDir)) return usage("-o needs a folder");
    } else if (arg == "-j" || arg == "--jobs") {
      if (!value(text)) return usage("-j needs a number");
      char *end = nullptr;
      long jobs = std::strtol(text.c_str(), &end, 10);
      if (*end || jobs < 1 || jobs > 256) return usage("-j needs a number from 1 to 256");
      options.jobs = static_cast<int>(jobs);
    } else if (arg == "--format") {
      if (!value(options.format)) return usage(("--format needs " + kFormats).c_str());
      if (options.format == "tif") options.format = "tiff";
      if (!isFormat(options.format)) return usage(("--format needs " + kFormats).c_str());
    } else if (arg == "--dpi") {
      if (!value(text)) return usage("--dpi needs a number");
      char *end = nullptr;
      const long dpi = std::strtol(text.c_str(), &end, 10);
      if (text.empty() || *end || dpi < 1 || dpi > 65535) return usage("--dpi needs a number from 1 to 65535");
      options.dpi = static_cast<uint32_t>(dpi);
    } else if (arg == "--json") {
      options.json = true;
    } else if (arg == "--source") {
      if (!value(text)) return usage("--source needs file, memory or proc");
      if (text == "file") options.source = Source::File;
      else if (text == "memory") options.source = Source::Memory;
      else if (text == "proc") options.source = Source::Procedure;
      else return usage("--source needs file, memory or proc");
    } else if (arg == "--files-from") {
      if (!value(text)) return usage("--files-from needs a file");
      lists.push_back(text);
    } else if (arg == "--keep-partial") {
      options.keepPartial = true;
    } else if (arg == "-q" || arg == "--quiet") {
      options.quiet = true;
    } else if (arg.size() > 1 && arg[0] == '-' && arg != "-") {
      return usage(("unknown option " + arg).c_str());
    } else if (command.empty()) {
      command = arg;
    } else {
      options.inputs.push_back(arg);
    }
  }
  if (command.empty()) return usage();
  if (command != "info" && command != "convert" && command != "version")
    return usage(("unknown command " + command).c_str());
  for (const std::string &list : lists)
    if (!readList(list, options.inputs)) {
      say("%s: cannot read the list", list.c_str());
      return kFailed;
    }

  Filter filter;
  std::string why;
  if (!loadFilter(filter, why)) {
    say("cannot load the filter: %s", why.c_str());
    return kFailed;
  }
  if (command == "version") {
    std::printf("gp4 %s, filter ibgp4 version 0x%08X\n", IBGP4_VERSION, filter.version());
    if (std::fflush(stdout) != 0 || std::ferror(stdout)) {
      say("cannot write the output: %s", std::strerror(errno));
      return kFailed;
    }
    return kOk;
  }
  if (command == "info") {
    if (options.inputs.empty()) return usage("info needs files");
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
  void *driver = prepareDriver();
  struct sigaction action {};
  action.sa_handler = onInterrupt;
  sigemptyset(&action.sa_mask);
  action.sa_flags = 0;
  sigaction(SIGINT, &action, nullptr);
  int code = runConvert(filter, options);
  if (driver) dlclose(driver);
  return code;
}
