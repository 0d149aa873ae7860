// Streams inside a storage: opening by name, reading along the sector chain
// (regular sectors through the FAT, or 64-byte mini sectors of the
// mini-stream through the MiniFAT) and positioning.
#include "storage/storage.h"

#include <cstring>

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
  ok = ok && LoadEntry(handle, name, kTypeStream, kSectorSize) == 0;
  void *cell = ok ? NewProcCell(handle) : nullptr;
  void *stream = nullptr;
  if (cell) {
    block->procCell = cell;
    OrxSource source;
    std::memset(&source, 0, sizeof source);
    source.owner = reinterpret_cast<intptr_t>(cell);
    source.proc = docProc;
    stream = orxOpen(nullptr, &source, 0);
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

extern "C" void orxCloseStream(void *stream) { orxClose(stream); }

namespace {

// The mini-stream index of a document opened for reading (created documents
// hold a directory table and grow their mini-stream), built on first use:
// the sectors of the chain from miniStreamStart up to its end or to its
// first revisited sector.
const MiniStreamIndex *MiniStreamSectors(const OrxStream *block, const uint32_t *fat, uint32_t entries) {
  MiniStreamIndex *index = block->directoryCell ? nullptr : HeaderMiniStream(block->header);
  if (!index) return nullptr;
  if (!index->loaded) {
    const uint32_t span = ChainSpan(block->miniStreamStart, fat, entries, entries);
    uint32_t *list = nullptr;
    if (span) {
      list = static_cast<uint32_t *>(orxPtrGlobalAlloc(span * sizeof(uint32_t)));
      if (!list) return nullptr;
      uint32_t sector = block->miniStreamStart;
      for (uint32_t i = 0; i < span; ++i, sector = fat[sector]) list[i] = sector;
    }
    index->sectors = list;
    index->count = span;
    index->start = block->miniStreamStart;
    index->loaded = 1;
  }
  return index->start == block->miniStreamStart ? index : nullptr;
}

// Sectors (or mini sectors) of the block's own chain that can be read for
// its size, computed once per stream.
uint32_t EntrySpan(const OrxStream *block, ProcCell *cursors, const uint32_t *table, uint32_t entries,
                   uint32_t unit) {
  if (!cursors->spanKnown) {
    const uint64_t wanted = (uint64_t{block->entrySize} + unit - 1) / unit;
    cursors->entrySpan = ChainSpan(block->entryStart, table, entries,
                                   wanted > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(wanted));
    cursors->spanKnown = 1;
  }
  return cursors->entrySpan;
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
  const uint32_t *fat = static_cast<const uint32_t *>(CellTable(block->fatCell));
  const uint32_t *mini = static_cast<const uint32_t *>(CellTable(block->miniFatCell));
  const uint32_t fatEntries = TableEntries(fat);
  const uint32_t miniEntries = TableEntries(mini);
  // Chain positions live in the stream's cell, so that reading a stream from
  // start to end follows each link once; a block without one keeps them for
  // this call only.
  ProcCell local;
  std::memset(&local, 0, sizeof local);
  ProcCell *cell = BlockProcCell(block);
  ProcCell *cursors = cell ? cell : &local;

  const uint32_t size = block->entrySize;
  const uint32_t start = block->docPosition;
  uint32_t remaining = start < size ? size - start : 0;
  if (remaining > static_cast<uint32_t>(count)) remaining = static_cast<uint32_t>(count);
  if (remaining == 0) return 0;
  const bool regular = size > kMiniStreamCutoff - 1;
  const uint32_t unit = regular ? kSectorSize : kMiniSectorSize;
  // Every byte below the entry's size must come from its chain: a chain that
  // ends early or comes back to a sector it has visited fails the read, so
  // that damage never passes for data or for the end of the stream.
  const uint32_t last = (start + remaining - 1) / unit;
  bool ok = last < EntrySpan(block, cursors, regular ? fat : mini, regular ? fatEntries : miniEntries, unit);
  const MiniStreamIndex *index = regular || !ok ? nullptr : MiniStreamSectors(block, fat, fatEntries);
  const uint32_t miniStreamSpan =
      regular || index || !ok ? 0 : ChainSpan(block->miniStreamStart, fat, fatEntries, fatEntries);
  ok = ok && ensureOwnWindow(handle);
  uint8_t *out = static_cast<uint8_t *>(destination);
  uint32_t position = start;

  // The seeks and reads below reach the file beneath the block.
  while (ok && remaining > 0) {
    const uint32_t offset = position % unit;
    const uint32_t chunk = remaining < unit - offset ? remaining : unit - offset;
    int32_t filePosition = 0;
    if (regular) {
      const uint32_t sector = WalkChain(&cursors->data, block->entryStart, position / unit, fat, fatEntries);
      ok = sector < fatEntries && SectorOffset(sector, offset, &filePosition);
    } else {
      const uint32_t miniSector =
          WalkChain(&cursors->mini, block->entryStart, position / unit, mini, miniEntries);
      // Mini sector m lies at mini-stream offset m * 64, in its (m / 8)-th sector.
      const uint32_t inSector = miniSector % kMiniSectorsPerSector * kMiniSectorSize + offset;
      const uint32_t at = miniSector / kMiniSectorsPerSector;
      uint32_t sector = kEndOfChain;
      if (miniSector < miniEntries && index) {
        if (at < index->count) sector = index->sectors[at];
      } else if (miniSector < miniEntries && at < miniStreamSpan) {
        sector = WalkChain(&cursors->miniStream, block->miniStreamStart, at, fat, fatEntries);
      }
      ok = sector < fatEntries && SectorOffset(sector, inSector, &filePosition);
    }
    if (!ok || ibgp4::streams::seekSource(handle, filePosition, 0) != filePosition) {
      ok = false;
      break;
    }
    const int32_t got = ibgp4::streams::readSource(handle, out + (position - start), static_cast<int32_t>(chunk));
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
    case 0: position = offset; break;
    case 1: position = int64_t{block->docPosition} + offset; break;
    case 2: position = size - offset; break;  // a positive offset counts back from the end
    default: return -1;
  }
  if (position < 0) position = 0;
  if (position > size) position = size;
  block->docPosition = static_cast<uint32_t>(position);
  return static_cast<int32_t>(position);
}

namespace {

// The table of procedures of storage blocks and the inner blocks of streams
// opened for reading: reads and seeks reach the block's entry; writes, the
// window calls and the close go to the stream the block was made from.
using ibgp4::streams::sourceOf;

int32_t ReadEntry(void *handle, OrxStream *, void *destination, int32_t count) {
  return count <= 0 ? 0 : docRead(handle, destination, count);
}
int32_t SeekEntry(void *handle, OrxStream *, int32_t offset, int32_t origin) {
  return docSeek(handle, offset, origin);
}
int32_t WriteSource(void *handle, OrxStream *block, const void *source, int32_t count) {
  return sourceOf(handle)->write(handle, block, source, count);
}
int32_t FillSource(void *handle, OrxStream *block) { return sourceOf(handle)->fill(handle, block); }
int32_t FlushSource(void *handle, OrxStream *block) { return sourceOf(handle)->flush(handle, block); }
int32_t CloseSource(void *handle, OrxStream *block) { return sourceOf(handle)->close(handle, block); }

}  // namespace

namespace ibgp4 {
namespace streams {

const Procedures kDocumentEntry = {ReadEntry, WriteSource, SeekEntry, FillSource, FlushSource, CloseSource};

}  // namespace streams
}  // namespace ibgp4
