// Allocation and I/O fault sweeps. Each path is a host's whole use of one of
// the library's services; the sweep runs it once unarmed (its reference run),
// then again and again with the N-th allocation, or the N-th read, write or
// seek of the underlying file or host procedure, failing, for N = 1, 2, ...
// until a run no longer reaches N. Every run must end without a crash and
// without a block left allocated, and either complete with exactly the
// reference run's outcome or fail the way the library's calls say they fail:
// an import with a reported error code, a file-information query with 17922,
// a storage call with 0 or -1, a document whose commit fails with its header
// left zero. The I/O sweeps run twice: a failure that persists (a full disk)
// and one that happens once.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <ibgp4/ibgp4.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <memory>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include "faults/injector.h"

namespace {

std::vector<uint8_t> ReadFile(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

std::string Scratch(const std::string &name) {
  return "faults-" + std::to_string(getpid()) + "-" + name;
}

uint32_t Hash(const uint8_t *bytes, size_t size, uint32_t hash = 2166136261u) {
  for (size_t i = 0; i < size; ++i) hash = (hash ^ bytes[i]) * 16777619u;
  return hash;
}

// A movable block holding a file and its 0xFF terminator, as hosts hand
// files to the filter. Made before a run is armed.
void *FileBlock(const std::vector<uint8_t> &bytes) {
  void *block = GlobalAlloc(GMEM_ORX, static_cast<uint32_t>(bytes.size() + 1));
  if (!block) return nullptr;
  uint8_t *data = static_cast<uint8_t *>(GlobalLock(block));
  std::memcpy(data, bytes.data(), bytes.size());
  data[bytes.size()] = 0xFF;
  GlobalUnlock(block);
  return block;
}

// ---- A host's stream procedure over bytes in memory, whose N-th read, write
// or seek fails ----------------------------------------------------------------

struct HostFile {
  std::vector<uint8_t> bytes;
  size_t position = 0;
  long counted = 0, failAt = 0;
  bool persistent = false, fired = false;

  bool Fails() {
    const long n = ++counted;
    if (failAt == 0 || n < failAt || (n > failAt && !persistent)) return false;
    fired = true;
    return true;
  }

  intptr_t Read(uint8_t *to, intptr_t count) {
    if (Fails()) return -1;
    const size_t left = position < bytes.size() ? bytes.size() - position : 0;
    const size_t n = count > 0 && static_cast<size_t>(count) < left ? static_cast<size_t>(count) : (count > 0 ? left : 0);
    if (n) std::memcpy(to, bytes.data() + position, n);
    position += n;
    return static_cast<intptr_t>(n);
  }

  intptr_t Write(const uint8_t *from, intptr_t count) {
    if (Fails()) return -1;
    if (count <= 0) return 0;
    if (bytes.size() < position + static_cast<size_t>(count)) bytes.resize(position + static_cast<size_t>(count));
    std::memcpy(bytes.data() + position, from, static_cast<size_t>(count));
    position += static_cast<size_t>(count);
    return count;
  }

  intptr_t Seek(int32_t offset, intptr_t origin) {
    if (Fails()) return -1;
    const int64_t base = origin == 0 ? 0 : origin == 1 ? static_cast<int64_t>(position) : static_cast<int64_t>(bytes.size());
    if (origin < 0 || origin > 2 || base + offset < 0 || base + offset > INT32_MAX) return -1;
    position = static_cast<size_t>(base + offset);
    return static_cast<intptr_t>(position);
  }

  static intptr_t Proc(intptr_t instance, int32_t operation, intptr_t a, intptr_t b) {
    HostFile *self = reinterpret_cast<HostFile *>(instance);
    switch (operation) {
      case ORX_PROC_OPEN: self->position = 0; return instance;
      case ORX_PROC_READ: return self->Read(reinterpret_cast<uint8_t *>(a), b);
      case ORX_PROC_WRITE: return self->Write(reinterpret_cast<const uint8_t *>(a), b);
      case ORX_PROC_SEEK: return self->Seek(*reinterpret_cast<const int32_t *>(a), b);
      case ORX_PROC_CLOSE: return 0;
      default: return -1;
    }
  }

  OrxSource Source() {
    OrxSource source = {};
    source.owner = reinterpret_cast<intptr_t>(this);
    source.proc = &HostFile::Proc;
    return source;
  }
  // A new document's stream on this file, opened to be made.
  void *CreateStream() {
    OrxSource source = Source();
    return orxOpen(nullptr, &source, ORX_MODE_CREATE | ORX_MODE_WRITE);
  }
};

// ---- What fails: the library's allocations or files, or the host procedure --

struct Injector {
  std::function<void(long, bool)> arm;
  std::function<void()> disarm;
  std::function<long()> counted;
  std::function<bool()> fired;
};

Injector LibraryInjector(int kind) {
  return Injector{[kind](long n, bool persistent) { ibgp4FaultArm(kind, n, persistent); },
                  [] { ibgp4FaultDisarm(); }, [kind] { return ibgp4FaultCounted(kind); },
                  [kind] { return ibgp4FaultFired(kind) != 0; }};
}

Injector ProcedureInjector(HostFile *file) {
  return Injector{[file](long n, bool persistent) {
                    file->counted = 0;
                    file->failAt = n;
                    file->persistent = persistent;
                    file->fired = false;
                  },
                  [file] { file->failAt = 0; }, [file] { return file->counted; },
                  [file] { return file->fired; }};
}

// ---- The paths -------------------------------------------------------------

// What one run showed: whole when every call succeeded, with a transcript
// that must equal the reference run's; otherwise `fault` names what the
// failure did wrong (empty when it failed as the calls promise).
struct Observed {
  bool whole = true;
  std::string transcript;
  std::string fault;
};

struct SweepPath {
  std::string name;
  std::function<Observed()> run;      // the calls under test, armed
  std::function<void(Observed &)> settle;  // afterwards, unarmed: reads back what the run wrote
};

// The null driver of the import sweeps, kept loaded so that the picture it
// drew can be asked for after each import.
int32_t (*driverPicture)(uint32_t *hash) = nullptr;
int (*driverFaults)() = nullptr;

void LoadNullDriver() {
  if (driverPicture) return;
  setenv("LD_LIBRARY_PATH", IBGP4_NULL_DRIVER_DIR, 1);
  setenv("PATH", "/nonexistent", 1);
  void *driver = dlopen(IBGP4_NULL_DRIVER_DIR "/cgidrv.flt", RTLD_NOW);
  ASSERT_NE(driver, nullptr) << dlerror();
  void *picture = dlsym(driver, "NullDriverPicture");
  void *faults = dlsym(driver, "NullDriverFaults");
  std::memcpy(&driverPicture, &picture, sizeof picture);
  std::memcpy(&driverFaults, &faults, sizeof faults);
}

struct Host {
  long errors = 0;
  int32_t firstError = 0;
};

int32_t HostStatus(intptr_t data, int32_t kind, int32_t code, int32_t, int32_t, int32_t, intptr_t *) {
  Host *host = reinterpret_cast<Host *>(data);
  if (kind == STATUS_KIND_ERROR && host->errors++ == 0) host->firstError = code;
  return 0;
}

enum class Source { kFile, kMemory, kProcedure };

// A whole import as a host makes it: setup block, import, setup block freed.
// A failed import must give one of the import's codes for a source that
// cannot be opened (7), no memory (27, -1), a header or data that cannot be
// read (-23, 21), and the host must have been told.
Observed Import(Source how, const std::string &path, void *block, HostFile *file) {
  Observed seen;
  Host host;
  StatusRecord record = {};
  record.statusData = reinterpret_cast<intptr_t>(&host);
  record.statusProc = HostStatus;
  InterpretStructure interpret = {};
  interpret.statusRecord = &record;
  void *setup = xCreateSetup();
  if (!setup) {  // the host hears of it by the null handle
    seen.whole = false;
    return seen;
  }
  interpret.setupHandle = setup;
  int32_t result;
  if (how == Source::kProcedure) {
    xEscapeSetup(setup, FILTER_ESCAPE_IO_PROC, 4, reinterpret_cast<void *>(&HostFile::Proc), 0, 0);
    interpret.streamInstance = reinterpret_cast<intptr_t>(file);
    result = ImportFile(0, "", "", "", &interpret);
  } else if (how == Source::kMemory) {
    record.memoryBlock = block;
    result = ImportFile(0, "", "", "", &interpret);
  } else {
    result = ImportFile(0, "", "", path.c_str(), &interpret);
  }
  xDestroySetup(setup);
  uint32_t hash = 0;
  const int32_t rows = driverPicture(&hash);
  if (driverFaults() != 0) seen.fault = "the driver was handed a band outside the picture";
  seen.whole = result == 0;
  seen.transcript = "rows " + std::to_string(rows) + " hash " + std::to_string(hash) + " errors " +
                    std::to_string(host.errors);
  if (result == 0) return seen;
  const bool known = result == 7 || result == 27 || result == -1 || result == -23 || result == 21;
  if (!known) seen.fault = "import failed with " + std::to_string(result);
  else if (host.errors == 0) seen.fault = "import failed with " + std::to_string(result) + " and told the host nothing";
  return seen;
}

// The file-information query: width and height, or 17922 with neither.
Observed FileInfo(Source how, const std::string &path, void *block, HostFile *file) {
  Observed seen;
  FileInfoRecord record = {};
  record.declaredSize = 64;
  int32_t result;
  if (how == Source::kProcedure) {
    result = GetFileInfo("", &record, reinterpret_cast<intptr_t>(file),
                         &HostFile::Proc);
  } else if (how == Source::kMemory) {
    result = GetFileInfo("", &record, reinterpret_cast<intptr_t>(block), nullptr);
  } else {
    result = GetFileInfo(path.c_str(), &record, 0, nullptr);
  }
  seen.whole = result == 0;
  seen.transcript = std::to_string(record.item3) + "x" + std::to_string(record.item4) + " filled " +
                    std::to_string(record.filled);
  if (result != 0 && result != 17922) seen.fault = "the query failed with " + std::to_string(result);
  return seen;
}

// Reading a document: every storage listed, every stream opened and read to
// its end, depth first. The walk stops at the first call that fails; what it
// saw until then must be the beginning of the reference walk.
struct DocumentWalk {
  std::string transcript;
  bool whole = true;

  struct Child {
    std::string name;
    int32_t type;
    uint32_t size;
  };

  static int32_t Collect(intptr_t context, const char *name, int32_t type, uint32_t size, uint32_t) {
    reinterpret_cast<std::vector<Child> *>(context)->push_back(Child{name, type, size});
    return 0;
  }

  void Fail(const std::string &what) {
    transcript += "failed: " + what + "\n";
    whole = false;
  }

  void Stream(void *storage, const Child &child, const std::string &path) {
    void *stream = orxOpenStream(storage, child.name.c_str());
    if (!stream) return Fail("open " + path);
    uint8_t chunk[1000];
    uint32_t hash = 2166136261u;
    int64_t total = 0;
    for (;;) {
      const int32_t n = orxRead(stream, chunk, sizeof chunk);
      if (n < 0) {
        orxCloseStream(stream);
        return Fail("read " + path);
      }
      if (n == 0) break;
      hash = Hash(chunk, static_cast<size_t>(n), hash);
      total += n;
    }
    orxCloseStream(stream);
    transcript += "stream " + path + " " + std::to_string(total) + " " + std::to_string(hash) + "\n";
  }

  void Storage(void *storage, const std::string &path) {
    std::vector<Child> children;
    const int32_t listed = orxListStorage(storage, Collect, reinterpret_cast<intptr_t>(&children));
    if (listed < 0) return Fail("list " + path);
    transcript += "storage " + path + " " + std::to_string(listed) + "\n";
    for (const Child &child : children) {
      if (!whole) return;
      const std::string inner = path + "/" + child.name;
      transcript += "entry " + inner + " " + std::to_string(child.type) + " " + std::to_string(child.size) + "\n";
      if (child.type == ORX_ENTRY_STREAM) {
        Stream(storage, child, inner);
        continue;
      }
      void *sub = orxOpenStorage(storage, child.name.c_str());
      if (!sub) return Fail("open " + inner);
      Storage(sub, inner);
      if (orxCloseStorage(sub) != 0) Fail("close " + inner);
    }
  }

  // The walk of the document on `stream` (closed here); false when the
  // stream itself could not be opened.
  void Document(void *stream) {
    if (!stream) return Fail("open the file");
    void *root = orxOpenStorage(stream, "");
    if (!root) {
      orxClose(stream);
      return Fail("open the root");
    }
    Storage(root, "");
    if (orxCloseStorage(root) != 0) Fail("close the root");
    orxClose(stream);
  }
};

std::string ReferenceWalk;  // of the written document, for the prefix check

// Reads the document on `stream`; `reference` is the walk of the document
// unarmed, which a failed walk must begin with.
Observed ReadDocument(void *stream, const std::string &reference = ReferenceWalk) {
  DocumentWalk walk;
  walk.Document(stream);
  Observed seen;
  seen.whole = walk.whole;
  seen.transcript = walk.transcript;
  if (!walk.whole) {
    const std::string seenBefore = walk.transcript.substr(0, walk.transcript.rfind("failed: "));
    if (reference.compare(0, seenBefore.size(), seenBefore) != 0)
      seen.fault = "a call succeeded with what the document does not hold:\n" + walk.transcript;
  }
  return seen;
}

// A document whose FAT outgrows the header's 109 slots, so that its FAT
// sectors are also named by a DIFAT sector: one stream of 7.2 MB. Its read
// path opens it, lists the root and reads 1000 bytes near the stream's end
// (reading all of it in every run would make the sweep slow).
constexpr int32_t kDifatStreamSize = 7200000;
constexpr int32_t kDifatProbe = 7000000;

std::vector<uint8_t> Pattern(size_t size, uint8_t seed);

void WriteDifatDocument(const std::string &path) {
  void *file = orxOpen(path.c_str(), nullptr, ORX_MODE_CREATE | ORX_MODE_WRITE);
  void *root = file ? orxCreateStorage(file, nullptr, "Root Entry") : nullptr;
  void *stream = root ? orxCreateStream(root, "Large") : nullptr;
  const std::vector<uint8_t> data = Pattern(kDifatStreamSize, 5);
  if (stream) orxWrite(stream, data.data(), kDifatStreamSize);
  if (stream) orxCloseStream(stream);
  if (root) orxCloseStorage(root);
  if (file) orxClose(file);
}

Observed ReadDifatDocument(const std::string &path) {
  Observed seen;
  void *file = orxOpen(path.c_str(), nullptr, ORX_MODE_READ);
  void *root = file ? orxOpenStorage(file, "") : nullptr;
  std::vector<DocumentWalk::Child> children;
  const int32_t listed = root ? orxListStorage(root, DocumentWalk::Collect, reinterpret_cast<intptr_t>(&children)) : -1;
  void *stream = listed >= 0 ? orxOpenStream(root, "Large") : nullptr;
  uint8_t probe[1000];
  const bool read = stream && orxSeek(stream, kDifatProbe, 0) == kDifatProbe &&
                    orxRead(stream, probe, sizeof probe) == static_cast<int32_t>(sizeof probe);
  if (stream) orxCloseStream(stream);
  if (root) orxCloseStorage(root);
  if (file) orxClose(file);
  seen.whole = read;
  if (!read) return seen;
  seen.transcript = "listed " + std::to_string(listed);
  for (const DocumentWalk::Child &child : children) seen.transcript += " " + child.name + " " + std::to_string(child.size);
  const std::vector<uint8_t> expected = Pattern(kDifatProbe + sizeof probe, 5);
  if (std::memcmp(probe, expected.data() + kDifatProbe, sizeof probe) != 0) seen.fault = "the read gave other bytes";
  return seen;
}

// The document every write path makes, and the read paths read: a big
// stream whose FAT outgrows its first sector, small streams (the mini-stream)
// enough to outgrow the first MiniFAT sector and the first rooms of the
// directory and of the name index, twelve of them open at once (more than
// the first room for open handles), an empty stream and a storage holding a
// stream.
std::vector<uint8_t> Pattern(size_t size, uint8_t seed) {
  std::vector<uint8_t> bytes(size);
  for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<uint8_t>(i * 7 + seed);
  return bytes;
}

constexpr int kOpenAtOnce = 12;

// Writes `size` bytes of the pattern `seed` in pieces of 3000 bytes; false
// when a piece was not taken whole.
bool WritePattern(void *stream, size_t size, uint8_t seed) {
  const std::vector<uint8_t> data = Pattern(size, seed);
  bool ok = true;
  for (size_t at = 0; at < size; at += 3000) {
    const int32_t piece = static_cast<int32_t>(size - at < 3000 ? size - at : 3000);
    if (orxWrite(stream, data.data() + at, piece) != piece) ok = false;
  }
  return ok;
}

// Writes the document on `file` (closed here). Whole when every call
// succeeded, the commit and the file's close included.
Observed WriteDocument(void *file) {
  Observed seen;
  if (!file) {
    seen.whole = false;
    return seen;
  }
  bool ok = true;
  void *root = orxCreateStorage(file, nullptr, "Root Entry");
  if (root) {
    const auto stream = [&](void *storage, const char *name, size_t size, uint8_t seed) {
      void *s = orxCreateStream(storage, name);
      if (!s) return void(ok = false);
      if (!WritePattern(s, size, seed)) ok = false;
      orxCloseStream(s);
    };
    stream(root, "Big", 70000, 1);
    stream(root, "Small", 100, 2);
    stream(root, "Empty", 0, 3);
    void *open[kOpenAtOnce] = {};
    for (int i = 0; i < kOpenAtOnce; ++i) {
      const std::string name = "Many" + std::to_string(i);
      open[i] = orxCreateStream(root, name.c_str());
      if (!open[i]) ok = false;
    }
    for (int i = 0; i < kOpenAtOnce; ++i) {
      if (open[i] && !WritePattern(open[i], 700, static_cast<uint8_t>(10 + i))) ok = false;
    }
    for (void *s : open) {
      if (s) orxCloseStream(s);
    }
    void *folder = orxCreateStorage(file, root, "Folder");
    if (folder) {
      stream(folder, "Inner", 700, 4);
      if (orxCloseStorage(folder) != 0) ok = false;
    } else {
      ok = false;
    }
    // The commit must fail once anything before it failed.
    const int32_t committed = orxCloseStorage(root);
    if (committed == 0 && !ok) seen.fault = "the commit succeeded after a call of the document failed";
    ok = ok && committed == 0;
  } else {
    ok = false;
  }
  if (orxClose(file) != 0) ok = false;
  seen.whole = ok;
  return seen;
}

// After a write: a whole document reads back as the reference one does; a
// failed one has a zero header, so that no reader takes it for a document.
// A close of the file that fails after a successful commit may have failed
// after the whole document was written: such a file must read back whole.
// Any other failed document keeps its header zero.
std::string WalkOf(const std::vector<uint8_t> &bytes);

void SettleWritten(Observed &seen, const std::vector<uint8_t> &bytes) {
  if (!seen.whole) {
    const size_t header = bytes.size() < 512 ? bytes.size() : 512;
    bool zero = true;
    for (size_t i = 0; i < header; ++i) zero = zero && bytes[i] == 0;
    if (!zero && seen.fault.empty() && WalkOf(bytes) != ReferenceWalk)
      seen.fault = "a document that failed has a header, and does not read back:\n" + WalkOf(bytes);
    return;
  }
  seen.transcript = WalkOf(bytes);
}

std::string WalkOf(const std::vector<uint8_t> &bytes) {
  void *block = FileBlock(bytes);
  void *data = GlobalLock(block);
  OrxSource source = {};
  source.owner = reinterpret_cast<intptr_t>(&data);
  source.blockSize = static_cast<intptr_t>(GlobalSize(block));
  DocumentWalk walk;
  walk.Document(orxOpen(nullptr, &source, ORX_MODE_READ));
  GlobalFree(block);
  return walk.transcript;
}

// ---- The sweep -------------------------------------------------------------

constexpr long kMostOperations = 20000;  // a run that reaches this many has lost its way

void Sweep(const SweepPath &path, const Injector &injector, bool persistent) {
  Observed reference = path.run();
  if (path.settle) path.settle(reference);
  ASSERT_TRUE(reference.whole) << path.name << ": the run fails without a fault";
  ASSERT_EQ(reference.fault, "") << path.name;
  const long baseline = ibgp4FaultLiveAllocations();
  long n = 1;
  for (; n <= kMostOperations; ++n) {
    injector.arm(n, persistent);
    Observed seen = path.run();
    const bool reached = injector.fired();
    injector.disarm();
    if (path.settle) path.settle(seen);
    const std::string at = path.name + (persistent ? ", failing from " : ", failing only at ") + std::to_string(n);
    ASSERT_EQ(ibgp4FaultLiveAllocations(), baseline) << at << ": blocks left allocated";
    ASSERT_EQ(seen.fault, "") << at;
    if (seen.whole) {
      ASSERT_EQ(seen.transcript, reference.transcript) << at << ": succeeded with another outcome";
    }
    if (!reached) {
      ASSERT_TRUE(seen.whole) << at << ": failed without a fault";
      break;
    }
  }
  ASSERT_LE(n, kMostOperations) << path.name;
  std::printf("%s: %ld runs%s\n", path.name.c_str(), n, persistent ? "" : " (failing once)");
}

// ---- Fixtures and the paths over them ---------------------------------------

const std::string kImage = std::string(IBGP4_FIXTURES) + "/gp4/blocks-77x33.im.cal";

// A document of another writer (libgsf): nested storages, streams of every
// size around the sector and mini-stream limits.
const std::string kForeignDocument = std::string(IBGP4_FIXTURES) + "/storage/gsf-tree.ole";

struct Fixtures {
  std::vector<uint8_t> image = ReadFile(kImage);
  std::vector<uint8_t> foreign = ReadFile(kForeignDocument);
  std::string foreignWalk;
  std::string documentPath = Scratch("document.cfb");
  std::vector<uint8_t> document;
  std::string writtenPath = Scratch("written.cfb");
  std::string copyPath = Scratch("copy.cfb");
  std::string difatPath = Scratch("difat.cfb");
  bool difatMade = false;

  Fixtures() {
    // The document of the read paths is the one the write paths make.
    std::remove(documentPath.c_str());
    WriteDocument(orxOpen(documentPath.c_str(), nullptr, ORX_MODE_CREATE | ORX_MODE_WRITE));
    document = ReadFile(documentPath);
    DocumentWalk walk;
    walk.Document(orxOpen(documentPath.c_str(), nullptr, ORX_MODE_READ));
    ReferenceWalk = walk.transcript;
    DocumentWalk other;
    other.Document(orxOpen(kForeignDocument.c_str(), nullptr, ORX_MODE_READ));
    foreignWalk = other.transcript;
  }
  ~Fixtures() {
    std::remove(documentPath.c_str());
    std::remove(writtenPath.c_str());
    std::remove(copyPath.c_str());
    std::remove(difatPath.c_str());
  }
};

// The paths of a sweep over the library's allocations or files; `host` is
// the procedure the procedure paths read from or write to.
std::vector<SweepPath> LibraryPaths(Fixtures &f, HostFile *host, bool withMemory) {
  std::vector<SweepPath> paths;
  const auto block = [](const std::vector<uint8_t> &bytes) {
    return std::shared_ptr<void>(FileBlock(bytes), [](void *b) { GlobalFree(b); });
  };
  std::shared_ptr<void> image = block(f.image), document = block(f.document);
  paths.push_back({"import of a file", [] { return Import(Source::kFile, kImage, nullptr, nullptr); }, {}});
  paths.push_back({"file information of a file",
                   [] { return FileInfo(Source::kFile, kImage, nullptr, nullptr); }, {}});
  paths.push_back({"reading a document from a file",
                   [&f] { return ReadDocument(orxOpen(f.documentPath.c_str(), nullptr, ORX_MODE_READ)); }, {}});
  paths.push_back({"reading another writer's document from a file", [&f] {
                     return ReadDocument(orxOpen(kForeignDocument.c_str(), nullptr, ORX_MODE_READ), f.foreignWalk);
                   }, {}});
  paths.push_back({"reading another writer's document through a host procedure", [&f, host] {
                     host->bytes = f.foreign;
                     OrxSource source = host->Source();
                     return ReadDocument(orxOpen(nullptr, &source, ORX_MODE_READ), f.foreignWalk);
                   }, {}});
  paths.push_back({"writing a document to a file",
                   [&f] {
                     std::remove(f.writtenPath.c_str());  // what a failed open leaves is no document
                     return WriteDocument(orxOpen(f.writtenPath.c_str(), nullptr, ORX_MODE_CREATE | ORX_MODE_WRITE));
                   },
                   [&f](Observed &seen) { SettleWritten(seen, ReadFile(f.writtenPath)); }});
  paths.push_back({"reading a document with a DIFAT from a file", [&f] {
                     if (!f.difatMade) WriteDifatDocument(f.difatPath);  // made once, in the unarmed run
                     f.difatMade = true;
                     return ReadDifatDocument(f.difatPath);
                   }, {}});
  // orxCopy of the document file, several windows long: 0 only for a copy
  // of every byte, a negative result otherwise.
  paths.push_back({"copying a file",
                   [&f] {
                     std::remove(f.copyPath.c_str());
                     Observed seen;
                     const int32_t result = orxCopy(f.documentPath.c_str(), f.copyPath.c_str());
                     seen.whole = result == 0;
                     if (result > 0) seen.fault = "the copy answered " + std::to_string(result);
                     return seen;
                   },
                   [&f](Observed &seen) {
                     if (!seen.whole) return;
                     const std::vector<uint8_t> copy = ReadFile(f.copyPath);
                     seen.transcript = std::to_string(copy.size()) + " " + std::to_string(Hash(copy.data(), copy.size()));
                     if (copy != f.document) seen.fault = "the copy answered 0 and differs from its source";
                   }});
  if (withMemory) {
    paths.push_back({"import of a memory block", [image] { return Import(Source::kMemory, "", image.get(), nullptr); }, {}});
    paths.push_back({"file information of a memory block",
                     [image] { return FileInfo(Source::kMemory, "", image.get(), nullptr); }, {}});
    paths.push_back({"reading a document from a memory block", [document] {
                       void *data = GlobalLock(document.get());
                       OrxSource source = {};
                       source.owner = reinterpret_cast<intptr_t>(&data);
                       source.blockSize = static_cast<intptr_t>(GlobalSize(document.get()));
                       return ReadDocument(orxOpen(nullptr, &source, ORX_MODE_READ));
                     }, {}});
    // Written into a block that grows as the stream needs.
    auto written = std::make_shared<std::vector<uint8_t>>();
    paths.push_back({"writing a document to a memory block",
                     [written] {
                       written->clear();
                       void *handle = GlobalAlloc(GMEM_ORX, 512);
                       if (!handle) return Observed{false, "", ""};
                       void *data = GlobalLock(handle);
                       OrxSource source = {};
                       source.owner = reinterpret_cast<intptr_t>(&data);
                       source.blockSize = 512;
                       source.growBy = 4096;
                       Observed seen = WriteDocument(orxOpen(nullptr, &source, ORX_MODE_CREATE | ORX_MODE_WRITE));
                       // The data of the block: what lies before its terminator.
                       const uint8_t *bytes = static_cast<const uint8_t *>(data);
                       size_t length = GlobalSize(GlobalHandle(data));
                       while (length > 0 && bytes[length - 1] == 0) --length;
                       written->assign(bytes, bytes + (length > 0 ? length - 1 : 0));
                       GlobalFree(GlobalHandle(data));
                       return seen;
                     },
                     [written](Observed &seen) { SettleWritten(seen, *written); }});
  }
  paths.push_back({"import through a host procedure", [&f, host] {
                     host->bytes = f.image;
                     return Import(Source::kProcedure, "", nullptr, host);
                   }, {}});
  paths.push_back({"file information through a host procedure", [&f, host] {
                     host->bytes = f.image;
                     return FileInfo(Source::kProcedure, "", nullptr, host);
                   }, {}});
  paths.push_back({"reading a document through a host procedure", [&f, host] {
                     host->bytes = f.document;
                     OrxSource source = host->Source();
                     return ReadDocument(orxOpen(nullptr, &source, ORX_MODE_READ));
                   }, {}});
  paths.push_back({"writing a document through a host procedure",
                   [host] {
                     host->bytes.clear();
                     OrxSource source = host->Source();
                     return WriteDocument(orxOpen(nullptr, &source, ORX_MODE_CREATE | ORX_MODE_WRITE));
                   },
                   [host](Observed &seen) { SettleWritten(seen, host->bytes); }});
  return paths;
}

// One sweep: a path of the table and what fails in it.
enum class Fault { kAllocation, kLibraryFile, kHostProcedure };

struct SweepCase {
  const char *path;
  Fault fault;
};

void PrintTo(const SweepCase &c, std::ostream *out) { *out << c.path; }

class FaultSweep : public ::testing::TestWithParam<SweepCase> {
 protected:
  void SetUp() override { LoadNullDriver(); }
};

TEST_P(FaultSweep, EveryRunFailsCleanlyOrCompletes) {
  Fixtures fixtures;
  HostFile host;
  const SweepCase &c = GetParam();
  for (const SweepPath &path : LibraryPaths(fixtures, &host, true)) {
    if (path.name != c.path) continue;
    switch (c.fault) {
      case Fault::kAllocation:
        Sweep(path, LibraryInjector(FAULT_ALLOCATION), true);
        return;
      case Fault::kLibraryFile:
        Sweep(path, LibraryInjector(FAULT_IO), true);
        if (!HasFatalFailure()) Sweep(path, LibraryInjector(FAULT_IO), false);
        return;
      case Fault::kHostProcedure:
        Sweep(path, ProcedureInjector(&host), true);
        if (!HasFatalFailure()) Sweep(path, ProcedureInjector(&host), false);
        return;
    }
  }
  FAIL() << "no path " << c.path;
}

// A search by name whose walk of the storage's children runs out of memory
// fails that once; when memory is back, the same storage finds the name (the
// walk cut short must not be kept as the storage's list of names).
TEST(FaultSweepOnce, ASearchCutShortByMemoryFindsTheNameLater) {
  Fixtures f;
  const std::vector<uint8_t> expected = Pattern(700, 17);  // "Many7"
  long n = 1;
  for (; n <= kMostOperations; ++n) {
    void *file = orxOpen(f.documentPath.c_str(), nullptr, ORX_MODE_READ);
    void *root = file ? orxOpenStorage(file, "") : nullptr;
    ASSERT_NE(root, nullptr);
    ibgp4FaultArm(FAULT_ALLOCATION, n, 0);
    void *first = orxOpenStream(root, "Many7");
    const bool reached = ibgp4FaultFired(FAULT_ALLOCATION) != 0;
    ibgp4FaultDisarm();
    if (first) orxCloseStream(first);
    void *stream = orxOpenStream(root, "Many7");
    ASSERT_NE(stream, nullptr) << "failing only at " << n << ": the name is not found once memory is back";
    std::vector<uint8_t> bytes(1000);
    bytes.resize(static_cast<size_t>(std::max<int32_t>(orxRead(stream, bytes.data(), 1000), 0)));
    EXPECT_EQ(bytes, expected) << "failing only at " << n;
    orxCloseStream(stream);
    orxCloseStorage(root);
    orxClose(file);
    if (!reached) break;
  }
  ASSERT_LE(n, kMostOperations);
}

// The commit's tables grow where the directory, the MiniFAT or the FAT's own
// sectors reach FAT entry 128 (a stream of 128, 127 or 126 sectors before
// them): each allocation of such a commit failing once fails the commit,
// leaves the header zero and no block behind.
TEST(FaultSweepOnce, ACommitWhoseFatMustGrowFailsWithoutMemory) {
  for (const size_t sectors : {size_t{126}, size_t{127}, size_t{128}}) {
    const long baseline = ibgp4FaultLiveAllocations();
    long n = 1;
    for (; n <= 100; ++n) {
      SCOPED_TRACE(std::to_string(sectors) + " sectors, failing at " + std::to_string(n));
      HostFile host;
      void *file = host.CreateStream();
      void *root = file ? orxCreateStorage(file, nullptr, "Root Entry") : nullptr;
      void *stream = root ? orxCreateStream(root, "Data") : nullptr;
      ASSERT_NE(stream, nullptr);
      ASSERT_TRUE(WritePattern(stream, sectors * 512, 5));
      orxCloseStream(stream);
      ibgp4FaultArm(FAULT_ALLOCATION, n, 0);
      const int32_t committed = orxCloseStorage(root);
      const bool reached = ibgp4FaultFired(FAULT_ALLOCATION) != 0;
      ibgp4FaultDisarm();
      EXPECT_EQ(orxClose(file), 0);
      EXPECT_EQ(ibgp4FaultLiveAllocations(), baseline);
      if (!reached) {
        EXPECT_EQ(committed, 0);
        ASSERT_GE(host.bytes.size(), (sectors + 4) * 512);
        EXPECT_NE(host.bytes[0], 0);
        break;
      }
      EXPECT_EQ(committed, -1);
      EXPECT_TRUE(std::all_of(host.bytes.begin(), host.bytes.begin() + 512, [](uint8_t b) { return b == 0; }));
    }
    EXPECT_GT(n, 1) << "the commit of " << sectors << " sectors allocates nothing";
    ASSERT_LE(n, 100);
  }
}

// A small stream's close places its bytes in the mini-stream: the MiniFAT
// may grow, and the FAT where the mini-stream starts or gets a sector at
// FAT entry 128. Each allocation of that close failing once fails the
// commit, leaves the header zero and no block behind.
TEST(FaultSweepOnce, ASmallStreamsCloseWithoutMemoryFailsTheCommit) {
  struct Case {
    const char *what;
    std::vector<std::pair<const char *, size_t>> streams;  // the last one is closed failing
  } cases[] = {
      {"the MiniFAT grows", {{"A", 4095}, {"B", 4095}, {"C", 100}}},
      {"the mini-stream starts at sector 128", {{"Big", 128 * 512}, {"A", 100}}},
      {"the mini-stream gets sector 128 at the end", {{"A", 512}, {"Big", 127 * 512}, {"B", 100}}},
      {"the mini-stream runs past other data to sector 128", {{"A", 100}, {"Big", 127 * 512}, {"B", 500}}},
      {"the mini-stream goes on at sector 128", {{"Big", 127 * 512}, {"A", 100}, {"B", 500}}},
  };
  for (const Case &c : cases) {
    const long baseline = ibgp4FaultLiveAllocations();
    long n = 1;
    for (; n <= 100; ++n) {
      SCOPED_TRACE(std::string(c.what) + ", failing at " + std::to_string(n));
      HostFile host;
      void *file = host.CreateStream();
      void *root = file ? orxCreateStorage(file, nullptr, "Root Entry") : nullptr;
      ASSERT_NE(root, nullptr);
      bool reached = false;
      for (size_t i = 0; i < c.streams.size(); ++i) {
        void *stream = orxCreateStream(root, c.streams[i].first);
        ASSERT_NE(stream, nullptr);
        ASSERT_TRUE(WritePattern(stream, c.streams[i].second, static_cast<uint8_t>(i)));
        const bool last = i + 1 == c.streams.size();
        if (last) ibgp4FaultArm(FAULT_ALLOCATION, n, 0);
        orxCloseStream(stream);
        if (last) reached = ibgp4FaultFired(FAULT_ALLOCATION) != 0;
        ibgp4FaultDisarm();
      }
      const int32_t committed = orxCloseStorage(root);
      EXPECT_EQ(orxClose(file), 0);
      EXPECT_EQ(ibgp4FaultLiveAllocations(), baseline);
      if (!reached) {
        EXPECT_EQ(committed, 0);
        break;
      }
      EXPECT_EQ(committed, -1);
      EXPECT_TRUE(std::all_of(host.bytes.begin(), host.bytes.begin() + 512, [](uint8_t b) { return b == 0; }));
    }
    EXPECT_GT(n, 1) << c.what << ": the close allocates nothing";
    ASSERT_LE(n, 100);
  }
}

// Four sub-storages open at once fill the document's first list of open
// handles: a fifth that cannot grow the list is refused, and the document
// commits with the four.
TEST(FaultSweepOnce, AStorageRefusedWithoutMemoryLeavesTheDocumentWhole) {
  const long baseline = ibgp4FaultLiveAllocations();
  HostFile host;
  void *file = host.CreateStream();
  void *root = file ? orxCreateStorage(file, nullptr, "Root Entry") : nullptr;
  ASSERT_NE(root, nullptr);
  std::vector<void *> open;
  for (int i = 0; i < 4; ++i) open.push_back(orxCreateStorage(file, root, ("S" + std::to_string(i)).c_str()));
  for (void *s : open) ASSERT_NE(s, nullptr);
  long n = 1;
  for (; n <= 100; ++n) {
    ibgp4FaultArm(FAULT_ALLOCATION, n, 0);
    void *fifth = orxCreateStorage(file, root, "Fifth");
    const bool reached = ibgp4FaultFired(FAULT_ALLOCATION) != 0;
    ibgp4FaultDisarm();
    if (!reached) {
      // Memory enough: the fifth is made, and taken back at once.
      ASSERT_NE(fifth, nullptr);
      EXPECT_EQ(orxCloseStorage(fifth), 0);
      break;
    }
    EXPECT_EQ(fifth, nullptr) << "failing at " << n;
  }
  EXPECT_GT(n, 2) << "the block and the list of open handles are allocated";
  for (void *s : open) EXPECT_EQ(orxCloseStorage(s), 0);
  EXPECT_EQ(orxCloseStorage(root), 0);
  EXPECT_EQ(orxClose(file), 0);
  EXPECT_EQ(ibgp4FaultLiveAllocations(), baseline);
  std::string walk = WalkOf(host.bytes);
  for (int i = 0; i < 4; ++i) EXPECT_NE(walk.find("S" + std::to_string(i)), std::string::npos) << walk;
  EXPECT_NE(walk.find("Fifth"), std::string::npos) << walk;
}

// A stream refused for memory at any allocation of its creation leaves its
// name free: the same name is made once memory is back, and the document
// holds it once.
TEST(FaultSweepOnce, AStreamRefusedWithoutMemoryLeavesItsNameFree) {
  const long baseline = ibgp4FaultLiveAllocations();
  HostFile host;
  void *file = host.CreateStream();
  void *root = file ? orxCreateStorage(file, nullptr, "Root Entry") : nullptr;
  ASSERT_NE(root, nullptr);
  long n = 1;
  void *stream = nullptr;
  for (; n <= 100; ++n) {
    ibgp4FaultArm(FAULT_ALLOCATION, n, 0);
    stream = orxCreateStream(root, "Data");
    const bool reached = ibgp4FaultFired(FAULT_ALLOCATION) != 0;
    ibgp4FaultDisarm();
    if (!reached) break;
    EXPECT_EQ(stream, nullptr) << "failing at " << n;
  }
  ASSERT_NE(stream, nullptr);
  EXPECT_GT(n, 4);
  ASSERT_TRUE(WritePattern(stream, 100, 9));
  orxCloseStream(stream);
  EXPECT_EQ(orxCreateStream(root, "data"), nullptr) << "a twin of the stream made";
  EXPECT_EQ(orxCloseStorage(root), 0);
  EXPECT_EQ(orxClose(file), 0);
  EXPECT_EQ(ibgp4FaultLiveAllocations(), baseline);
  const std::string walk = WalkOf(host.bytes);
  // The root lists one child, the stream of 100 bytes.
  EXPECT_EQ(walk.rfind("storage  1\nentry /Data 2 100\nstream /Data 100 ", 0), 0u) << walk;
  EXPECT_EQ(walk.find("entry", walk.find("entry") + 1), std::string::npos) << walk;
}

// An overwrite in place of a stream's sectored bytes on a file writes the
// window back before and after it. Each read, write or seek of the file
// failing there either fails the write and the commit, leaving the header
// zero, or (a failure the next call makes good) leaves a document whose
// stream reads back with the bytes written over.
TEST(FaultSweepOnce, AnOverwriteInPlaceOnAFailingFileFailsTheCommit) {
  Fixtures f;
  const std::vector<uint8_t> patch(100, 0xA5);
  long n = 1;
  for (; n <= 100; ++n) {
    SCOPED_TRACE(n);
    std::remove(f.writtenPath.c_str());
    void *file = orxOpen(f.writtenPath.c_str(), nullptr, ORX_MODE_CREATE | ORX_MODE_WRITE);
    void *root = file ? orxCreateStorage(file, nullptr, "Root Entry") : nullptr;
    void *stream = root ? orxCreateStream(root, "Data") : nullptr;
    ASSERT_NE(stream, nullptr);
    ASSERT_TRUE(WritePattern(stream, 5000, 7));
    ASSERT_EQ(orxSeek(stream, 10, SEEK_SET), 10);
    ibgp4FaultArm(FAULT_IO, n, 0);
    const int32_t written = orxWrite(stream, patch.data(), 100);
    const bool reached = ibgp4FaultFired(FAULT_IO) != 0;
    ibgp4FaultDisarm();
    orxCloseStream(stream);
    const int32_t committed = orxCloseStorage(root);
    orxClose(file);
    const std::vector<uint8_t> bytes = ReadFile(f.writtenPath);
    if (written == 100 && committed == 0) {
      std::vector<uint8_t> want = Pattern(5000, 7);
      std::copy(patch.begin(), patch.end(), want.begin() + 10);
      void *in = orxOpen(f.writtenPath.c_str(), nullptr, ORX_MODE_READ);
      void *read = in ? orxOpenStorage(in, "") : nullptr;
      void *data = read ? orxOpenStream(read, "Data") : nullptr;
      std::vector<uint8_t> got(6000);
      got.resize(static_cast<size_t>(std::max<int32_t>(data ? orxRead(data, got.data(), 6000) : 0, 0)));
      EXPECT_EQ(got, want);
      if (data) orxCloseStream(data);
      if (read) orxCloseStorage(read);
      if (in) orxClose(in);
      if (!reached) break;
      continue;
    }
    EXPECT_TRUE(reached);
    EXPECT_LT(written, 100);
    EXPECT_EQ(committed, -1);
    ASSERT_GE(bytes.size(), 512u);
    EXPECT_TRUE(std::all_of(bytes.begin(), bytes.begin() + 512, [](uint8_t b) { return b == 0; }));
  }
  EXPECT_GT(n, 2);
  std::remove(f.writtenPath.c_str());
}

// A sub-storage gets its window when it first reads its entry's bytes (here
// a stream's, opened as a storage by its name): without memory for it the
// read fails, and once memory is back it reads.
TEST(FaultSweepOnce, AStorageReadWithoutMemoryForItsWindowFails) {
  Fixtures f;
  void *file = orxOpen(f.documentPath.c_str(), nullptr, ORX_MODE_READ);
  void *root = file ? orxOpenStorage(file, "") : nullptr;
  void *small = root ? orxOpenStorage(root, "Small") : nullptr;
  ASSERT_NE(small, nullptr);
  uint8_t byte = 0;
  ibgp4FaultArm(FAULT_ALLOCATION, 1, 1);
  EXPECT_EQ(orxRead(small, &byte, 1), -1);
  EXPECT_TRUE(ibgp4FaultFired(FAULT_ALLOCATION));
  ibgp4FaultDisarm();
  orxSeek(small, 0, SEEK_SET);
  EXPECT_EQ(orxRead(small, &byte, 1), 1);
  EXPECT_EQ(byte, Pattern(100, 2)[0]);
  orxCloseStorage(small);
  orxCloseStorage(root);
  orxClose(file);
}

std::string CaseName(const ::testing::TestParamInfo<SweepCase> &info) {
  std::string name = info.param.fault == Fault::kAllocation ? "Allocation_" : info.param.fault == Fault::kLibraryFile ? "File_" : "Procedure_";
  for (const char *p = info.param.path; *p; ++p) name += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
  return name;
}

// The table of sweeps: every path under allocation failures; the paths over
// files under failures of the library's file operations, those over a host
// procedure under failures of the procedure's calls.
INSTANTIATE_TEST_SUITE_P(
    Paths, FaultSweep,
    ::testing::Values(SweepCase{"import of a file", Fault::kAllocation},
                      SweepCase{"import of a memory block", Fault::kAllocation},
                      SweepCase{"import through a host procedure", Fault::kAllocation},
                      SweepCase{"file information of a file", Fault::kAllocation},
                      SweepCase{"file information of a memory block", Fault::kAllocation},
                      SweepCase{"file information through a host procedure", Fault::kAllocation},
                      SweepCase{"reading a document from a file", Fault::kAllocation},
                      SweepCase{"reading a document from a memory block", Fault::kAllocation},
                      SweepCase{"reading a document through a host procedure", Fault::kAllocation},
                      SweepCase{"reading another writer's document from a file", Fault::kAllocation},
                      SweepCase{"writing a document to a file", Fault::kAllocation},
                      SweepCase{"writing a document to a memory block", Fault::kAllocation},
                      SweepCase{"writing a document through a host procedure", Fault::kAllocation},
                      SweepCase{"copying a file", Fault::kAllocation},
                      SweepCase{"reading a document with a DIFAT from a file", Fault::kAllocation},
                      SweepCase{"import of a file", Fault::kLibraryFile},
                      SweepCase{"file information of a file", Fault::kLibraryFile},
                      SweepCase{"reading a document from a file", Fault::kLibraryFile},
                      SweepCase{"reading another writer's document from a file", Fault::kLibraryFile},
                      SweepCase{"writing a document to a file", Fault::kLibraryFile},
                      SweepCase{"copying a file", Fault::kLibraryFile},
                      SweepCase{"reading a document with a DIFAT from a file", Fault::kLibraryFile},
                      SweepCase{"import through a host procedure", Fault::kHostProcedure},
                      SweepCase{"file information through a host procedure", Fault::kHostProcedure},
                      SweepCase{"reading a document through a host procedure", Fault::kHostProcedure},
                      SweepCase{"reading another writer's document through a host procedure", Fault::kHostProcedure},
                      SweepCase{"writing a document through a host procedure", Fault::kHostProcedure}),
    CaseName);

}  // namespace
