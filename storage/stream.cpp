// Streams inside a document. A stream handle is an ordinary procedure stream
// of the stream library served by docProc; its instance is a ProcCell holding
// the inner block, a copy of the storage's block that records the stream's
// entry. Reading follows the entry's chain: regular sectors through the FAT,
// or 64-byte mini sectors of the mini-stream through the MiniFAT. Writing (a
// created stream) gathers the bytes in a 4096-byte staging buffer; each full
// buffer goes to eight sectors appended at the end of the file and chained
// through the FAT, and at the close what is left goes to more sectors or,
// for a stream below 4096 bytes, into the mini-stream (storage/minifat.cpp).
#include "storage.h"

#include <cstring>

using orxio::readSource;
using orxio::seekSource;

namespace {

// The outer stream of an inner block, served by docProc; 0 on failure (the
// cell is then freed).
void *OpenOuterStream(void *cell, int32_t mode) {
  OrxSource source;
  std::memset(&source, 0, sizeof source);
  source.owner = reinterpret_cast<intptr_t>(cell);
  source.proc = docProc;
  return orxOpen(nullptr, &source, mode);
}

}  // namespace

extern "C" void *orxOpenStream(void *storage, const char *name) {
  OrxStream *parent = LockBlock(storage);
  if (!parent || parent->docMode != 1 || parent->isStream) return nullptr;
  void *handle = copyBlock(storage);
  OrxStream *block = handle ? LockBlock(handle) : nullptr;
  if (!block) return nullptr;
  block->bufferPos = 0;
  block->ownBuffer = 0;
  block->procCell = nullptr;
  bool ok = resetCopiedWindow(handle, true);
  block->docMode = 1;
  block->isStream = 1;
  block->ownsTables = 0;
  ok = ok && LoadEntry(handle, name, kTypeStream) == 0;
  void *cell = ok ? NewProcCell(handle) : nullptr;
  void *stream = nullptr;
  if (cell) {
    block->procCell = cell;
    stream = OpenOuterStream(cell, 0);
    if (stream) {
      static_cast<ProcCell *>(GlobalLock(cell))->outer = stream;
    } else {
      GlobalFree(cell);
    }
  }
  if (!stream) {
    freeOwnWindow(handle);
    GlobalFree(handle);
  }
  return stream;
}

extern "C" void *orxCreateStream(void *storage, const char *name) {
  OrxStream *parent = LockBlock(storage);
  if (!IsCreatedStorage(parent) || !NameAccepted(name) || !ReserveOpen(parent)) return nullptr;
  void *handle = copyBlock(storage);
  OrxStream *block = handle ? LockBlock(handle) : nullptr;
  if (!block) return nullptr;
  void *cellHandle = GlobalAlloc(GMEM_ORX, sizeof(StagingCell));
  uint8_t *staging = static_cast<uint8_t *>(orxPtrGlobalAlloc(kStagingSize));
  void *procCell = NewProcCell(handle);
  EntryLink link{};
  const uint32_t index =
      cellHandle && staging && procCell ? AddEntry(parent, name, kTypeStream, &link) : kNoStream;
  void *stream = nullptr;
  if (index != kNoStream) {
    static_cast<StagingCell *>(GlobalLock(cellHandle))->buffer = staging;
    block->stagingCell = cellHandle;
    startEmptyWindow(block, kStagingSize);
    block->ownsTables = 0;
    block->isStream = 1;
    block->docPosition = 0;
    block->entryIndex = index;
    block->entryStart = kFreeSect;
    block->entrySize = 0;
    block->procCell = procCell;
    stream = OpenOuterStream(procCell, ORX_MODE_WRITE);
    if (!stream) RemoveLastEntry(parent, link);
  }
  if (!stream) {
    if (procCell) GlobalFree(procCell);
    if (staging) orxPtrGlobalFree(staging);
    if (cellHandle) GlobalFree(cellHandle);
    GlobalFree(handle);
    return nullptr;
  }
  AddOpen(parent, handle);
  return stream;
}

extern "C" void orxCloseStream(void *stream) { orxClose(stream); }

// ---------------------------------------------------------------------------
// Reading and positioning

namespace {

// Sectors (or mini sectors) of the block's own chain that can be read for
// its size, computed once per stream.
uint32_t EntrySpan(const OrxStream *block, ProcCell *cursors, SectorTable table, uint32_t unit) {
  if (!cursors->spanKnown) {
    const uint64_t wanted = (uint64_t{block->entrySize} + unit - 1) / unit;
    cursors->entrySpan =
        ChainSpan(block->entryStart, table, wanted > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(wanted));
    cursors->spanKnown = 1;
  }
  return cursors->entrySpan;
}

// Where an entry's bytes lie: regular sectors for 4096 bytes or more, mini
// sectors of the mini-stream below, found through the document's index of
// the mini-stream's sectors or, without one, along its chain.
struct EntryBytes {
  const OrxStream *block;
  ProcCell *cursors;
  SectorTable fat;
  SectorTable mini;
  bool regular;
  uint32_t unit;
  const MiniStreamIndex *index;
  uint32_t miniStreamSpan;
};

// The file offset of byte `position` of the entry; false where the chain
// does not lead there.
bool FileOffsetOf(EntryBytes &bytes, uint32_t position, int32_t *filePosition) {
  const OrxStream *block = bytes.block;
  const uint32_t offset = position % bytes.unit;
  if (bytes.regular) {
    const uint32_t sector = WalkChain(&bytes.cursors->data, block->entryStart, position / bytes.unit, bytes.fat);
    return bytes.fat.Holds(sector) && SectorOffset(sector, offset, filePosition);
  }
  const uint32_t miniSector = WalkChain(&bytes.cursors->mini, block->entryStart, position / bytes.unit, bytes.mini);
  // Mini sector m lies at mini-stream offset m * 64, in its (m / 8)-th sector.
  const uint32_t inSector = miniSector % kMiniSectorsPerSector * kMiniSectorSize + offset;
  const uint32_t at = miniSector / kMiniSectorsPerSector;
  uint32_t sector = kEndOfChain;
  if (bytes.mini.Holds(miniSector) && bytes.index) {
    if (at < bytes.index->count) sector = bytes.index->sectors[at];
  } else if (bytes.mini.Holds(miniSector) && at < bytes.miniStreamSpan) {
    sector = WalkChain(&bytes.cursors->miniStream, block->miniStreamStart, at, bytes.fat);
  }
  return bytes.fat.Holds(sector) && SectorOffset(sector, inSector, filePosition);
}

// A read that cannot deliver its bytes fails the stream the caller holds:
// the outer stream of a stream opened by name, or the block itself.
void MarkFailed(OrxStream *block, const ProcCell *cell) {
  OrxStream *held = cell && cell->outer ? LockBlock(cell->outer) : block;
  if (held) held->errorState = -1;
}

}  // namespace

extern "C" int32_t docRead(void *handle, void *destination, int32_t count) {
  OrxStream *block = LockBlock(handle);
  if (!block || !destination || count <= 0) return 0;
  // A created stream cannot be read back: its data is staged, or in sectors
  // that no committed directory describes yet.
  if (block->stagingCell) return 0;
  // Chain positions live in the stream's cell, so that reading a stream from
  // start to end follows each link once; a block without one keeps them for
  // this call only.
  ProcCell local;
  std::memset(&local, 0, sizeof local);
  ProcCell *cell = ProcCellOf(block);
  EntryBytes bytes{block, cell ? cell : &local, FatOf(block), MiniFatOf(block), false, 0, nullptr, 0};

  const uint32_t size = block->entrySize;
  const uint32_t start = block->docPosition;
  uint32_t remaining = start < size ? size - start : 0;
  if (remaining > static_cast<uint32_t>(count)) remaining = static_cast<uint32_t>(count);
  if (remaining == 0) return 0;
  bytes.regular = size > kMiniStreamCutoff - 1;
  bytes.unit = bytes.regular ? kSectorSize : kMiniSectorSize;
  // Every byte below the entry's size must come from its chain: a chain that
  // ends early or comes back to a sector it has visited fails the read, so
  // that damage never passes for data or for the end of the stream.
  const uint32_t last = (start + remaining - 1) / bytes.unit;
  bool ok = last < EntrySpan(block, bytes.cursors, bytes.regular ? bytes.fat : bytes.mini, bytes.unit);
  bytes.index = bytes.regular || !ok ? nullptr : MiniStreamSectors(block);
  bytes.miniStreamSpan =
      bytes.regular || bytes.index || !ok ? 0 : ChainSpan(block->miniStreamStart, bytes.fat, bytes.fat.count);
  ok = ok && ensureOwnWindow(handle);
  uint8_t *out = static_cast<uint8_t *>(destination);
  uint32_t position = start;
  // The seeks and reads below reach the file beneath the block.
  while (ok && remaining > 0) {
    const uint32_t room = bytes.unit - position % bytes.unit;
    const uint32_t chunk = remaining < room ? remaining : room;
    int32_t filePosition = 0;
    if (!FileOffsetOf(bytes, position, &filePosition) || seekSource(handle, filePosition, SEEK_SET) != filePosition) {
      ok = false;
      break;
    }
    const int32_t got = readSource(handle, out + (position - start), static_cast<int32_t>(chunk));
    // A piece the file does not hold in full is damage too. A source that
    // answers more than was asked for (a host's procedure may) has not
    // delivered the piece: counting its answer would run past the buffer.
    ok = got == static_cast<int32_t>(chunk);
    position += chunk;
    remaining -= chunk;
  }
  if (!ok) {
    MarkFailed(block, cell);
    return -1;
  }
  block->docPosition = position;
  return static_cast<int32_t>(position - start);
}

extern "C" int32_t docSeek(void *handle, int32_t offset, int32_t origin) {
  OrxStream *block = LockBlock(handle);
  if (!block) return -1;
  // Positions are signed 32-bit in the stream layer.
  const int64_t size = block->entrySize > INT32_MAX ? INT32_MAX : block->entrySize;
  int64_t position;
  switch (origin) {
    case SEEK_SET: position = offset; break;
    case SEEK_CUR: position = int64_t{block->docPosition} + offset; break;
    case SEEK_END: position = size - offset; break;  // a positive offset counts back from the end
    default: return -1;
  }
  if (position < 0) position = 0;
  if (position > size) position = size;
  block->docPosition = static_cast<uint32_t>(position);
  return static_cast<int32_t>(position);
}

// ---------------------------------------------------------------------------
// Writing. Between operations the document's file stream stands at the end
// of the file, on a sector boundary; every operation that moves it puts it
// back there.

namespace {


// Overwrites up to one sector's worth of already sectored data at the
// stream's position, in place; *chunk receives the bytes taken.
bool Overwrite(OrxStream *block, StagingCell *cell, const uint8_t *source, int32_t left, int32_t *chunk) {
  const uint32_t position = block->docPosition;
  const SectorTable fat = FatOf(block);
  const uint32_t sector = WalkChain(&cell->overwrite, block->entryStart, position / kSectorSize, fat);
  const uint32_t offset = position % kSectorSize;
  const int32_t room = static_cast<int32_t>(kSectorSize - offset);
  *chunk = left < room ? left : room;
  int32_t target;
  if (!fat.Holds(sector) || !SectorOffset(sector, offset, &target)) return false;
  void *file = block->fileStream;
  const int32_t here = orxSeek(file, 0, SEEK_CUR);
  const bool ok = here >= 0 && FlushFile(file) && SeekFileTo(file, target) && orxWrite(file, source, *chunk) == *chunk &&
                  FlushFile(file) && SeekFileTo(file, here);
  block->docPosition = position + static_cast<uint32_t>(*chunk);
  return ok;
}

// Takes up to the staging buffer's room at the stream's position; a full
// buffer goes to the file. False when that flush failed.
bool Stage(void *handle, OrxStream *block, StagingCell *cell, const uint8_t *source, int32_t left, int32_t *chunk) {
  const int32_t room = block->bufferLast - block->bufferPos;
  *chunk = left < room ? left : room;
  std::memcpy(cell->buffer + block->bufferPos, source, static_cast<size_t>(*chunk));
  block->docPosition += static_cast<uint32_t>(*chunk);
  block->bufferPos += *chunk;
  return block->bufferPos != block->bufferLast || orxDocWriteToFAT(handle) == kStagingSize;
}

}  // namespace

extern "C" int32_t docWrite(void *handle, void *source, int32_t count) {
  OrxStream *block = LockBlock(handle);
  if (!IsCreatedStream(block) || !source || count <= 0) return 0;
  StagingCell *cell = StagingOf(block);
  // Positions are signed 32-bit in the stream layer.
  if (block->docPosition > static_cast<uint32_t>(INT32_MAX - count)) {
    count = INT32_MAX - static_cast<int32_t>(block->docPosition);
    if (count <= 0) return 0;
  }
  const uint8_t *in = static_cast<const uint8_t *>(source);
  int32_t taken = 0;
  while (taken < count) {
    const int32_t left = count - taken;
    int32_t chunk;
    if (static_cast<int32_t>(block->docPosition) < block->bufferStart) {
      // Data already in sectors is overwritten in the file.
      if (!Overwrite(block, cell, in + taken, left, &chunk)) {
        MarkDamaged(block);
        return taken;
      }
    } else {
      block->bufferPos = static_cast<int32_t>(block->docPosition) - block->bufferStart;
      // A full buffer whose flush failed: the stream cannot go on.
      if (block->bufferPos >= block->bufferLast) return 0;
      if (!Stage(handle, block, cell, in + taken, left, &chunk)) {
        MarkDamaged(block);
        return 0;
      }
    }
    DirectoryEntry &entry = DirectoryOf(block)[block->entryIndex];
    if (block->docPosition > entry.size) entry.size = block->docPosition;
    if (block->entrySize < block->docPosition) block->entrySize = block->docPosition;
    taken += chunk;
  }
  return taken;
}

extern "C" int32_t orxDocWriteToFAT(void *handle) {
  OrxStream *block = LockBlock(handle);
  if (!IsCreatedStream(block)) return 0;
  StagingCell *cell = StagingOf(block);
  void *file = block->fileStream;
  DirectoryEntry *entry = &DirectoryOf(block)[block->entryIndex];
  if (entry->startSector != kFreeSect && cell->chainLength == 0) {
    // A chain not started here: find its end once, bounded by the table.
    const SectorTable fat = FatOf(block);
    ChainCursor end{};
    AdvanceChain(&end, block->entryStart, fat.count, fat);
    cell->chainTail = end.valid ? end.sector : block->entryStart;
    cell->chainLength = end.valid ? end.index + 1 : 0;
  }
  int32_t written = 0;
  for (int32_t offset = 0; offset < block->bufferPos; offset += kSectorSize) {
    uint32_t sector;
    if (!CurrentSector(file, &sector) || !GrowFat(block, sector)) return written;
    if (orxWrite(file, cell->buffer + offset, kSectorSize) < static_cast<int32_t>(kSectorSize)) return written;
    if (entry->startSector == kFreeSect) {
      entry->startSector = sector;
      block->entryStart = sector;
      cell->chainLength = 1;
    } else {
      block->bufferStart = static_cast<int32_t>(cell->chainLength * kSectorSize);
      SetFat(block, cell->chainTail, sector);
      cell->chainLength += 1;
    }
    cell->chainTail = sector;
    SetFat(block, sector, kEndOfChain);
    written += kSectorSize;
  }
  std::memset(cell->buffer, 0, kStagingSize);
  block->bufferEnd = 0;
  block->bufferPos = 0;
  block->bufferStart += kSectorSize;
  return written;
}

int32_t FinishCreatedStream(void *handle) {
  OrxStream *block = LockBlock(handle);
  if (!block) return -1;
  if (IsCreatedStream(block)) {
    StagingCell *cell = StagingOf(block);
    // Everything staged up to the entry's size is kept, also when the last
    // write ended earlier after a seek back.
    int64_t held = block->bufferPos;
    const int64_t staged = int64_t{block->entrySize} - block->bufferStart;
    if (staged > held && staged <= kStagingSize) held = staged;
    if (held < 0) held = 0;
    std::memset(cell->buffer + held, 0, static_cast<size_t>(kStagingSize - held));
    block->bufferPos = static_cast<int32_t>(held);
    const DirectoryEntry &entry = DirectoryOf(block)[block->entryIndex];
    int32_t expected;
    int32_t written;
    if (entry.size < kMiniStreamCutoff) {
      expected = static_cast<int32_t>((held + kMiniSectorSize - 1) / kMiniSectorSize * kMiniSectorSize);
      written = orxDocWriteToMiniFAT(handle);
    } else {
      expected = static_cast<int32_t>((held + kSectorSize - 1) / kSectorSize * kSectorSize);
      written = orxDocWriteToFAT(handle);
    }
    if (written != expected) MarkDamaged(block);
    RemoveOpen(block, handle);
  }
  if (StagingCell *cell = StagingOf(block)) {
    orxPtrGlobalFree(cell->buffer);
    GlobalFree(block->stagingCell);
  }
  block->stagingCell = nullptr;
  block->procCell = nullptr;
  GlobalFree(handle);
  return 1;
}

// ---------------------------------------------------------------------------
// The procedure behind every stream inside a document, and the close of its
// inner block

extern "C" intptr_t docProc(intptr_t instance, int32_t operation, intptr_t a, intptr_t b) {
  if (operation == ORX_PROC_OPEN) return instance;
  if (operation < ORX_PROC_READ || operation > ORX_PROC_CLOSE || !instance) return -1;
  void *cellHandle = reinterpret_cast<void *>(instance);
  void *block = static_cast<ProcCell *>(GlobalLock(cellHandle))->block;
  GlobalUnlock(cellHandle);
  const int32_t count = static_cast<int32_t>(b);
  switch (operation) {
    case ORX_PROC_READ: return docRead(block, reinterpret_cast<void *>(a), count);
    case ORX_PROC_WRITE: return docWrite(block, reinterpret_cast<void *>(a), count);
    case ORX_PROC_SEEK:
      if (!a) return -1;
      return docSeek(block, *reinterpret_cast<const int32_t *>(a), count);
    default: {
      const int32_t result = docClose(block);
      GlobalFree(cellHandle);
      return result;
    }
  }
}

extern "C" int32_t docClose(void *handle) {
  OrxStream *block = LockBlock(handle);
  if (!block) return -1;
  if (block->stagingCell) return FinishCreatedStream(handle);
  const int32_t result = block->isStream ? 1 : -1;
  freeOwnWindow(handle);
  GlobalFree(handle);
  return result;
}

// ---------------------------------------------------------------------------
// The table of procedures of storage blocks and the inner blocks of streams
// opened for reading: reads and seeks reach the block's entry; writes, the
// window calls and the close go to the stream the block was made from.

namespace {

using orxio::sourceOf;

int32_t ReadEntry(void *handle, OrxStream *, void *destination, int32_t count) {
  return count <= 0 ? 0 : docRead(handle, destination, count);
}
int32_t SeekEntry(void *handle, OrxStream *, int32_t offset, int32_t origin) { return docSeek(handle, offset, origin); }
int32_t WriteSource(void *handle, OrxStream *block, const void *source, int32_t count) {
  return sourceOf(handle)->write(handle, block, source, count);
}
int32_t FillSource(void *handle, OrxStream *block) { return sourceOf(handle)->fill(handle, block); }
int32_t FlushSource(void *handle, OrxStream *block) { return sourceOf(handle)->flush(handle, block); }
int32_t CloseSource(void *handle, OrxStream *block) { return sourceOf(handle)->close(handle, block); }

}  // namespace

namespace orxio {

const Procedures kDocumentEntry = {ReadEntry, WriteSource, SeekEntry, FillSource, FlushSource, CloseSource};

}  // namespace orxio
