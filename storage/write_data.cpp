// Writing the data of created streams. A stream gathers its bytes in a
// 4096-byte staging buffer; each full buffer goes to eight sectors appended
// at the end of the file and chained through the FAT. At the close, what is
// left goes to more sectors, or, for a stream below 4096 bytes, into 64-byte
// mini sectors of the mini-stream chained through the MiniFAT.
//
// Between operations the document's file stream stands at the end of the
// file, on a sector boundary: a sector appended there is number
// position / 512 - 1. Every operation that moves it puts it back there.
#include "storage/writer.h"

#include <cstring>

namespace {

uint32_t *Fat(const OrxStream *block) { return static_cast<uint32_t *>(CellTable(block->fatCell)); }
uint32_t *MiniFat(const OrxStream *block) {
  return static_cast<uint32_t *>(CellTable(block->miniFatCell));
}

int32_t SetFat(OrxStream *block, uint32_t index, uint32_t value) {
  return SetFatEntry(HeaderOf(block), block->fatCell, index, value);
}
int32_t SetMiniFat(OrxStream *block, uint32_t index, uint32_t value) {
  return SetTableEntry(block->miniFatCell, &HeaderOf(block)->miniFatSectorCount, index, value);
}
bool GrowFat(OrxStream *block, uint32_t index) {
  return GrowTableFor(block->fatCell, &HeaderOf(block)->fatSectorCount, index) != 0;
}

void MarkDamaged(OrxStream *block) {
  if (WriterState *state = StateOf(block)) state->damaged = 1;
}

bool Flush(void *stream) { return FlushOrxIO(stream) != -1; }
bool SeekTo(void *stream, int32_t position) { return position >= 0 && orxSeek(stream, position, 0) == position; }
bool SeekEnd(void *stream) { return orxSeek(stream, 0, 2) >= 0; }

const uint8_t kZeroSector[kSectorSize] = {};

// The sector at position `index` of the chain that begins at `start`,
// resuming from the cursor where it lies on the way. When the chain is
// shorter, false, with *sector its last sector.
bool ChainSector(ChainCursor *cursor, uint32_t start, uint32_t index, const uint32_t *table,
                 uint32_t entries, uint32_t *sector) {
  uint32_t at = 0;
  uint32_t current = start;
  if (cursor->valid && cursor->start == start && cursor->index <= index) {
    at = cursor->index;
    current = cursor->sector;
  }
  if (current >= entries) {
    *sector = current;
    return false;
  }
  while (at < index) {
    const uint32_t next = table[current];
    if (next >= entries) break;
    current = next;
    ++at;
  }
  *cursor = {1, start, at, current};
  *sector = current;
  return at == index;
}

// The root entry that holds the mini-stream: the first entry named
// "Root Entry" (a created document's entry 0).
DirectoryEntry *RootEntry(const OrxStream *block) {
  DirectoryEntry *table = DirectoryOf(block);
  const uint32_t count = StateOf(block)->entryCount;
  for (uint32_t i = 0; i < count; ++i) {
    if (std::strcmp(table[i].name, kRootEntryName) == 0) return &table[i];
  }
  return nullptr;
}

// Overwrites up to one sector's worth of already sectored data at the
// stream's position, in place; *chunk receives the bytes taken.
bool Overwrite(OrxStream *block, StagingCell *cell, const uint8_t *source, int32_t left, int32_t *chunk) {
  const uint32_t position = block->docPosition;
  const uint32_t *fat = Fat(block);
  const uint32_t sector =
      WalkChain(&cell->overwrite, block->entryStart, position / kSectorSize, fat, TableEntries(fat));
  const uint32_t offset = position % kSectorSize;
  const int32_t room = static_cast<int32_t>(kSectorSize - offset);
  *chunk = left < room ? left : room;
  int32_t target;
  if (sector >= TableEntries(fat) || !SectorOffset(sector, offset, &target)) return false;
  void *file = block->fileStream;
  const int32_t here = orxSeek(file, 0, 1);
  const bool ok = here >= 0 && Flush(file) && SeekTo(file, target) &&
                  orxWrite(file, source, *chunk) == *chunk && Flush(file) && SeekTo(file, here);
  block->docPosition = position + static_cast<uint32_t>(*chunk);
  return ok;
}

}  // namespace

int32_t GrowTableFor(void *cell, uint32_t *sectorCount, uint32_t index) {
  while (uint64_t{index} >= uint64_t{*sectorCount} * kEntriesPerTableSector) {
    uint32_t *table = static_cast<uint32_t *>(CellTable(cell));
    const uint64_t entries = TableEntries(table);
    const uint64_t needed = (uint64_t{*sectorCount} + 1) * kEntriesPerTableSector;
    if (needed > entries) {
      // The allocation doubles, so that a table of n sectors costs linear
      // copying; the entries past the sector count stay free.
      uint64_t grown = entries * 2 > needed ? entries * 2 : needed;
      if (grown * sizeof(uint32_t) > UINT32_MAX) grown = needed;
      if (grown * sizeof(uint32_t) > UINT32_MAX) return 0;
      uint32_t *larger = static_cast<uint32_t *>(
          orxPtrGlobalReAlloc(table, static_cast<uint32_t>(grown * sizeof(uint32_t)), GMEM_ORX));
      if (!larger) return 0;
      std::memset(larger + entries, 0xFF, static_cast<size_t>((grown - entries) * sizeof(uint32_t)));
      SetCellTable(cell, larger);
    }
    *sectorCount += 1;
  }
  return 1;
}

int32_t SetTableEntry(void *cell, uint32_t *sectorCount, uint32_t index, uint32_t value) {
  if (!GrowTableFor(cell, sectorCount, index)) return 0;
  static_cast<uint32_t *>(CellTable(cell))[index] = value;
  return 1;
}

bool CurrentSector(void *stream, uint32_t *sector) {
  const int32_t position = orxSeek(stream, 0, 1);
  if (position < static_cast<int32_t>(kHeaderSize)) return false;
  *sector = static_cast<uint32_t>(position) / kSectorSize - 1;
  return true;
}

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
      const int32_t room = block->bufferLast - block->bufferPos;
      chunk = left < room ? left : room;
      std::memcpy(cell->buffer + block->bufferPos, in + taken, static_cast<size_t>(chunk));
      block->docPosition += static_cast<uint32_t>(chunk);
      block->bufferPos += chunk;
      if (block->bufferPos == block->bufferLast && orxDocWriteToFAT(handle) != kStagingSize) {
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
    // A chain not started here: find its end once.
    const uint32_t *fat = Fat(block);
    const uint32_t entries = TableEntries(fat);
    uint32_t sector = block->entryStart;
    uint32_t length = sector < entries ? 1 : 0;
    while (length && length <= entries && fat[sector] < entries) {
      sector = fat[sector];
      ++length;
    }
    cell->chainTail = sector;
    cell->chainLength = length;
  }
  int32_t written = 0;
  for (int32_t offset = 0; offset < block->bufferPos; offset += kSectorSize) {
    uint32_t sector;
    if (!CurrentSector(file, &sector) || !GrowFat(block, sector)) return written;
    if (orxWrite(file, cell->buffer + offset, kSectorSize) < static_cast<int32_t>(kSectorSize)) {
      return written;
    }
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

extern "C" int32_t orxDocWriteToMiniFAT(void *handle) {
  OrxStream *block = LockBlock(handle);
  if (!IsCreatedStream(block)) return 0;
  // Nothing staged: an empty stream takes no mini sector, and a document
  // whose small streams are all empty has no mini-stream (its root's chain
  // stays empty).
  if (block->bufferPos <= 0) return 0;
  StagingCell *cell = StagingOf(block);
  DirectoryEntry *root = RootEntry(block);
  if (!root) return 0;
  void *file = block->fileStream;
  CompoundHeader *header = HeaderOf(block);
  WriterState *state = StateOf(block);
  int32_t written = 0;
  bool ok = true;

  // The first mini sector m and the regular sector s that holds it.
  uint32_t m = 0;
  uint32_t s = 0;
  if (root->startSector == kFreeSect) {
    // No mini-stream yet: its first sector is appended here.
    ok = CurrentSector(file, &s) && SetFat(block, s, kEndOfChain) &&
         orxWriteChar(file, kZeroSector, kSectorSize) == static_cast<int32_t>(kSectorSize) &&
         Flush(file) && SeekTo(file, static_cast<int32_t>((s + 1) * kSectorSize));
    if (ok) {
      root->startSector = s;
      state->miniStream = {1, s, 0, s};
    }
  } else {
    // Mini sectors are taken in order and never given back, so every entry
    // below the remembered one is in use.
    const uint32_t *mini = MiniFat(block);
    const uint32_t limit = header->miniFatSectorCount * kEntriesPerTableSector;
    m = state->miniFree;
    while (m < limit && mini[m] != kFreeSect) ++m;
    state->miniFree = m;
    if (m >= limit) ok = GrowTableFor(block->miniFatCell, &header->miniFatSectorCount, m) != 0;
    uint32_t sector = 0;
    const uint32_t *fat = Fat(block);
    if (ok && !ChainSector(&state->miniStream, root->startSector, m / kMiniSectorsPerSector, fat,
                           TableEntries(fat), &sector)) {
      // The mini-stream needs one more sector, appended at the end.
      ok = sector < TableEntries(fat) && CurrentSector(file, &s) && GrowFat(block, s) &&
           SetFat(block, sector, s) && SetFat(block, s, kEndOfChain) &&
           orxWriteChar(file, kZeroSector, kSectorSize) == static_cast<int32_t>(kSectorSize);
      if (ok) state->miniStream = {1, root->startSector, m / kMiniSectorsPerSector, s};
    } else {
      s = sector;
    }
    int32_t target;
    ok = ok && Flush(file) &&
         SectorOffset(s, m % kMiniSectorsPerSector * kMiniSectorSize, &target) && SeekTo(file, target);
  }

  // The stream's own mini chain ends here (it is empty unless this writer
  // ran for the stream before).
  uint32_t tail = kNoStream;
  if (ok && block->entryStart != kFreeSect) {
    const uint32_t *mini = MiniFat(block);
    tail = ChainEnd(block->entryStart, mini, TableEntries(mini));
  }
  for (int32_t offset = 0; ok && offset < block->bufferPos; offset += kMiniSectorSize) {
    uint32_t c;
    ok = CurrentSector(file, &c) && GrowFat(block, c);
    if (!ok) break;
    if (Fat(block)[c] == kFreeSect) {
      // The piece starts a new sector at the end of the file.
      ok = SetFat(block, s, c) && SetFat(block, c, kEndOfChain);
      s = c;
    } else if (c != s) {
      // The mini-stream ran into a sector of other data: it goes on at the
      // end of the file.
      uint32_t e;
      ok = SeekEnd(file) && CurrentSector(file, &e) && GrowFat(block, e);
      if (ok && Fat(block)[e] == kFreeSect) {
        ok = SetFat(block, s, e) && SetFat(block, e, kEndOfChain);
        s = e;
      }
    }
    ok = ok && GrowTableFor(block->miniFatCell, &header->miniFatSectorCount, m) &&
         orxWrite(file, cell->buffer + offset, kMiniSectorSize) == static_cast<int32_t>(kMiniSectorSize);
    if (!ok) break;
    DirectoryEntry *entry = &DirectoryOf(block)[block->entryIndex];
    if (entry->startSector == kFreeSect) {
      entry->startSector = m;
      block->entryStart = m;
    } else {
      SetMiniFat(block, tail, m);
    }
    SetMiniFat(block, m, kEndOfChain);
    tail = m;
    root->size += kMiniSectorSize;
    m += 1;
    state->miniFree = m;
    written += kMiniSectorSize;
  }

  // The rest of the last sector holds free mini sectors: zeros.
  std::memset(cell->buffer, 0, kStagingSize);
  block->bufferPos = 0;
  const int32_t position = orxSeek(file, 0, 1);
  if (ok && position % static_cast<int32_t>(kSectorSize) != 0) {
    const int32_t pad = static_cast<int32_t>(kSectorSize) - position % static_cast<int32_t>(kSectorSize);
    ok = position > 0 && orxWrite(file, cell->buffer, pad) == pad;
  }
  ok = Flush(file) && SeekEnd(file) && ok;
  if (!ok) MarkDamaged(block);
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
