// Opening, closing and copying streams. orxOpen makes the control block of
// every kind of stream: named files, the process's standard input and output,
// a caller's FILE *, a caller-owned memory block and a procedure-served
// source, and chooses the table of procedures of its kind once; it also
// tests for and deletes files.
#include "internal.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

using namespace orxio;

namespace {

// The two values orxOpen returns for the exists test besides a stream.
void *const kMissing = reinterpret_cast<void *>(intptr_t{-1});
void *const kPresent = reinterpret_cast<void *>(intptr_t{1});

// orxCopy moves data in pieces of this many bytes.
constexpr int32_t kCopyPiece = 4096;

// fopen mode string for a named file: create before update before write;
// any other mode reads.
const char *modeString(int32_t mode) {
  if (mode & ORX_MODE_CREATE) return "w+";
  if (mode & ORX_MODE_UPDATE) return "r+";
  if (mode & ORX_MODE_WRITE) return "w+";
  return "r";
}

// Opens a named file as fopen(name, modeString(mode)) would. A file made
// or emptied is opened without truncating it when it is already empty:
// truncating marks the file on ext4 (and others) to have its new data
// flushed to disk at the close, which costs a 64 MiB write 20 ms or more,
// and a file that is empty already is the same file after either open.
// cfbtool, for one, creates its temporary file before it opens it here.
FILE *openNamed(const char *name, int32_t mode) {
  const char *how = modeString(mode);
  if (std::strcmp(how, "w+") != 0) return std::fopen(name, how);
  FILE *file = std::fopen(name, "r+");
  if (!file) return std::fopen(name, how);
  struct stat status;
  if (fstat(fileno(file), &status) == 0 && (!S_ISREG(status.st_mode) || status.st_size == 0)) return file;
  std::fclose(file);
  return std::fopen(name, how);
}

void *fail(void *block) {
  GlobalFree(block);
  return nullptr;
}

// A file stream starts at offset 0 with an empty window, whatever the system
// file stream's own position.
bool setUpFileStream(OrxStream *s, FILE *file) {
  s->buffer = GlobalAlloc(GMEM_ORX, ORX_BUFFER_SIZE);
  if (!s->buffer) return false;
  GlobalLock(s->buffer);
  s->file = file;
  startEmptyWindow(s);
  return true;
}

// Whether the system file stream can be positioned: pipes, FIFOs and
// terminals cannot, and are read and written in sequence instead. A stream
// with no descriptor (fopencookie, fmemopen) is taken to position, as its
// own functions decide each seek.
bool canPosition(FILE *file) {
  const int descriptor = fileno(file);
  return descriptor < 0 || lseek(descriptor, 0, SEEK_CUR) >= 0;
}

// The process's standard input and output go on from where the process
// stands in them: earlier output to a file is not overwritten, input already
// taken is not read again.
void startAtProcessPosition(OrxStream *s, FILE *file) {
  const long here = std::ftell(file);
  if (here <= 0 || here > INT32_MAX) return;
  s->bufferStart = s->fillPos = static_cast<int32_t>(here);
}

// The kind of a file stream on `file`, and its limit for positioning: one
// that cannot be positioned has no length to keep it in.
Kind fileKind(OrxStream *s, FILE *file, bool named) {
  if (canPosition(file)) {
    s->size = fileLength(file);
    return named ? Kind::kNamedFile : Kind::kCallerFile;
  }
  s->size = INT32_MAX;
  return named ? Kind::kNamedPipe : Kind::kCallerPipe;
}

// A memory stream reads the owner's block in place. Opened for reading, the
// block's trailing zeros and then one terminator byte are not data.
bool setUpMemoryStream(OrxStream *s, OrxSource *source, int32_t mode) {
  void **owner = reinterpret_cast<void **>(source->owner);
  if (!owner || !*owner) return false;
  void *block = GlobalHandle(*owner);
  // The descriptor may not claim more than the block holds.
  int64_t length = source->blockSize;
  if (length < 0) return false;
  const int64_t blockSize = GlobalSize(block);
  if (length > blockSize) length = blockSize;
  if (length > kMaxBlockSize) length = kMaxBlockSize;

  s->buffer = block;
  s->ownerPointer = owner;
  s->growBy = source->growBy > 0 && source->growBy <= kMaxBlockSize ? static_cast<int32_t>(source->growBy) : 0;
  s->bufferPos = 0;
  s->bufferStart = 0;
  s->fillPos = -1;
  if (mode & ORX_MODE_CREATE) {
    s->bufferEnd = -1;
    s->bufferLast = static_cast<int32_t>(length - 1);
    return true;
  }
  const unsigned char *data = static_cast<const unsigned char *>(*owner);
  while (length > 0 && data[length - 1] == 0) --length;
  if (length > 0) --length;  // the terminator
  source->blockSize = static_cast<intptr_t>(length);
  s->bufferEnd = s->bufferLast = static_cast<int32_t>(length - 1);
  return true;
}

// The kind of a new block, kept beside it for the life of the stream.
void *ofKind(void *block, Kind kind) {
  ControlBlock *b = static_cast<ControlBlock *>(blockData(block));
  b->kind = b->source = kind;
  return block;
}

}  // namespace

extern "C" void *orxOpen(const char *name, OrxSource *source, int32_t mode) {
  OrxStreamProc proc = source ? source->proc : nullptr;

  if (mode == ORX_MODE_EXISTS) {
    if (proc) return reinterpret_cast<void *>(proc(0, ORX_PROC_EXISTS, reinterpret_cast<intptr_t>(name), 0));
    FILE *file = name ? std::fopen(name, "r") : nullptr;
    if (!file) return kMissing;
    std::fclose(file);
    return kPresent;
  }
  if (mode == ORX_MODE_DELETE) {
    if (proc) return reinterpret_cast<void *>(proc(0, ORX_PROC_DELETE, reinterpret_cast<intptr_t>(name), 0));
    return name && std::remove(name) == 0 ? kPresent : nullptr;
  }

  void *block = GlobalAlloc(GMEM_ORX, sizeof(ControlBlock));
  if (!block) return nullptr;
  OrxStream *s = static_cast<OrxStream *>(GlobalLock(block));
  s->mode = mode;

  Kind kind;
  if (mode == ORX_MODE_BORROW) {
    // Wrap the caller's procedure instance or system file stream.
    if (!source) return fail(block);
    s->borrowed = 1;
    if (proc) {
      s->proc = proc;
      s->procInstance = source->instance;
      return ofKind(block, Kind::kHostProcedure);
    }
    if (!source->file || !setUpFileStream(s, source->file)) return fail(block);
    kind = fileKind(s, source->file, false);
  } else {
    if (proc) {
      const intptr_t instance = proc(source->owner, ORX_PROC_OPEN, reinterpret_cast<intptr_t>(name), mode);
      if (instance) {
        s->proc = proc;
        s->procInstance = instance;
        return ofKind(block, Kind::kHostProcedure);
      }
      // Declined: the open goes on as for a source without procedure. The
      // descriptor's owner word is then the procedure's instance, not a
      // memory block, so without a name there is nothing to open.
      if (!name || !*name) return fail(block);
    }
    if (name && *name) {
      s->ownBuffer = 1;
      FILE *file = std::strcmp(name, "stdin") == 0    ? stdin
                   : std::strcmp(name, "stdout") == 0 ? stdout
                                                      : openNamed(name, mode);
      if (!file) return fail(block);
      if (!setUpFileStream(s, file)) {
        if (file != stdin && file != stdout) std::fclose(file);
        return fail(block);
      }
      kind = fileKind(s, file, true);
      if (kind == Kind::kNamedFile && (file == stdin || file == stdout)) startAtProcessPosition(s, file);
    } else if (!source || !setUpMemoryStream(s, source, mode)) {
      return fail(block);
    } else {
      kind = Kind::kMemoryBlock;
    }
  }

  s->errorState = 0;
  s->intFormat = 0;
  s->floatFormat = 0;
  s->lineFormat = 2;
  if (kind == Kind::kMemoryBlock) s->size = s->bufferEnd;
  return ofKind(block, kind);
}

extern "C" int32_t orxClose(void *stream) {
  if (!stream) return -1;
  const int32_t result = proceduresOf(stream)->close(stream, lockStream(stream));
  GlobalFree(stream);
  return result;
}

namespace {

// Device and inode of the file behind a name as orxOpen would open it:
// "stdin" and "stdout" are the process's own streams. False when the name
// names nothing (yet).
bool identify(const char *name, struct stat *identity) {
  if (std::strcmp(name, "stdin") == 0) return fstat(fileno(stdin), identity) == 0;
  if (std::strcmp(name, "stdout") == 0) return fstat(fileno(stdout), identity) == 0;
  return stat(name, identity) == 0;
}

// Whether the destination name leads to the open source file, by a second
// path, a hard link or a symbolic link: opening it with "w+" would empty the
// source before a byte is read.
bool isSameFile(void *source, const char *destinationName) {
  FILE *file = lockStream(source)->file;
  struct stat from, to;
  if (!destinationName || !*destinationName || !file || fstat(fileno(file), &from) != 0) return false;
  return identify(destinationName, &to) && from.st_dev == to.st_dev && from.st_ino == to.st_ino;
}

struct CopyTotals {
  int64_t read = 0;
  int64_t written = 0;
  bool readFailed = false;
};

// Moves the source's remaining bytes to the destination in 4,096-byte pieces,
// the first of which has already been read. Stops at the end of the source,
// at a failed read, and at the first write that takes fewer bytes than given.
CopyTotals copyPieces(void *source, void *destination, unsigned char *piece, int32_t first) {
  CopyTotals totals;
  for (int32_t n = first; n != 0; n = orxRead(source, piece, kCopyPiece)) {
    if (n < 0) {
      totals.readFailed = true;
      break;
    }
    totals.read += n;
    const int32_t w = orxWrite(destination, piece, n);
    totals.written += w;
    if (w != n) break;
  }
  return totals;
}

}  // namespace

extern "C" int32_t orxCopy(const char *sourceName, const char *destinationName) {
  // Nothing is created or emptied until the source is known to be readable
  // (its first piece is read) and known not to be the destination itself.
  void *source = orxOpen(sourceName, nullptr, ORX_MODE_READ);
  if (!source) return -1;
  unsigned char piece[kCopyPiece];
  const int32_t first = orxRead(source, piece, kCopyPiece);
  void *destination = nullptr;
  if (first >= 0 && !isSameFile(source, destinationName)) {
    destination = orxOpen(destinationName, nullptr, ORX_MODE_CREATE | ORX_MODE_WRITE);
  }
  if (!destination) {
    orxClose(source);
    return -1;
  }
  const CopyTotals totals = copyPieces(source, destination, piece, first);
  const bool closed = orxClose(destination) == 0;  // writes back the last window
  orxClose(source);
  // A shortfall of the writes keeps its balance (written minus read); a read
  // or a last write-back that failed has none to give.
  if (totals.readFailed) return -1;
  if (totals.written != totals.read) return static_cast<int32_t>(totals.written - totals.read);
  return closed ? 0 : -1;
}
