// Streams inside a storage: opening by name, reading along the sector chain
// (regular sectors through the FAT, or 64-byte mini sectors of the
// mini-stream through the MiniFAT) and positioning.
#include "storage/storage.h"

#include <cstring>
#include <vector>

extern "C" void *orxOpenStream(void *storage, const char *name) {
  OrxStream *parent = LockBlock(storage);
  if (!parent || parent->docMode != 1 || parent->isStream) return nullptr;
  void *handle = CopyBlock(storage);
  OrxStream *block = handle ? LockBlock(handle) : nullptr;
  if (!block) return nullptr;
  block->bufferPos = 0;
  block->ownBuffer = 0;
  block->procCell = nullptr;
  bool ok = ResetWindow(block, IsFileStream(parent));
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
    if (!stream) GlobalFree(cell);
  }
  if (!stream) {
    FreeOwnBuffer(block);
    GlobalFree(handle);
  }
  return stream;
}

extern "C" void orxCloseStream(void *stream) { orxClose(stream); }

namespace {

// The mini-stream index of a document opened for reading (created documents
// hold a directory table and grow their mini-stream), built on first use:
// the walk of WalkChain from miniStreamStart, step by step, as far as it
// stays inside the FAT and no further than the FAT has entries.
const MiniStreamIndex *MiniStreamSectors(const OrxStream *block, const uint32_t *fat, uint32_t entries) {
  MiniStreamIndex *index = block->directoryCell ? nullptr : HeaderMiniStream(block->header);
  if (!index) return nullptr;
  if (!index->loaded) {
    std::vector<uint32_t> sectors;
    for (uint32_t sector = block->miniStreamStart; sector < entries && sectors.size() < entries;
         sector = fat[sector]) {
      sectors.push_back(sector);
    }
    uint32_t *list = nullptr;
    if (!sectors.empty()) {
      list = static_cast<uint32_t *>(orxPtrGlobalAlloc(static_cast<uint32_t>(sectors.size() * sizeof(uint32_t))));
      if (!list) return nullptr;
      std::memcpy(list, sectors.data(), sectors.size() * sizeof(uint32_t));
    }
    index->sectors = list;
    index->count = static_cast<uint32_t>(sectors.size());
    index->start = block->miniStreamStart;
    index->loaded = 1;
  }
  return index->start == block->miniStreamStart ? index : nullptr;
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
  ProcCell *cursors = BlockProcCell(block);
  if (!cursors) cursors = &local;

  const uint32_t size = block->entrySize;
  uint32_t position = block->docPosition;
  uint32_t remaining = position < size ? size - position : 0;
  if (remaining > static_cast<uint32_t>(count)) remaining = static_cast<uint32_t>(count);
  const bool regular = size > kMiniStreamCutoff - 1;
  const MiniStreamIndex *index = regular || !remaining ? nullptr : MiniStreamSectors(block, fat, fatEntries);
  const uint32_t unit = regular ? kSectorSize : kMiniSectorSize;
  uint8_t *out = static_cast<uint8_t *>(destination);
  int32_t delivered = 0;

  block->docMode = 0;  // the seeks and reads below address the file
  while (remaining > 0) {
    const uint32_t offset = position % unit;
    const uint32_t chunk = remaining < unit - offset ? remaining : unit - offset;
    int32_t filePosition;
    if (regular) {
      const uint32_t sector = WalkChain(&cursors->data, block->entryStart, position / unit, fat, fatEntries);
      if (sector >= fatEntries || !SectorOffset(sector, offset, &filePosition)) break;
    } else {
      const uint32_t miniSector =
          WalkChain(&cursors->mini, block->entryStart, position / unit, mini, miniEntries);
      if (miniSector >= miniEntries) break;
      // Mini sector m lies at mini-stream offset m * 64, in its (m / 8)-th sector.
      const uint32_t inSector = miniSector % kMiniSectorsPerSector * kMiniSectorSize + offset;
      const uint32_t at = miniSector / kMiniSectorsPerSector;
      const uint32_t sector =
          index ? (at < index->count ? index->sectors[at] : kEndOfChain)
                : WalkChain(&cursors->miniStream, block->miniStreamStart, at, fat, fatEntries);
      if (sector >= fatEntries || !SectorOffset(sector, inSector, &filePosition)) break;
    }
    if (orxSeek(handle, filePosition, 0) != filePosition) break;
    const int32_t got = orxRead(handle, out + delivered, static_cast<int32_t>(chunk));
    // A source that answers more than was asked for (a host's procedure may)
    // has not delivered the chunk: counting its answer would run past the
    // caller's buffer.
    if (got <= 0 || static_cast<uint32_t>(got) > chunk) break;
    delivered += got;
    position += static_cast<uint32_t>(got);
    remaining -= static_cast<uint32_t>(got);
    if (static_cast<uint32_t>(got) < chunk) break;
  }
  block->docPosition = position;
  block->docMode = 1;
  return delivered;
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
