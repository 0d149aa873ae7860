// The MiniFAT and the mini-stream: loading the MiniFAT, indexing the
// mini-stream's sectors for reading, writing the staged bytes of a small
// stream into 64-byte mini sectors (orxDocWriteToMiniFAT), and writing the
// MiniFAT at the commit.
#include "storage.h"

#include <cstring>

using orxio::readLongsFromSource;
using orxio::seekSource;

void *ReadMiniFat(void *stream, SectorTable fat, uint32_t first, uint32_t count) {
  if (count > UINT32_MAX / kSectorSize) return nullptr;
  uint32_t *table = nullptr;
  if (count && !(table = static_cast<uint32_t *>(orxPtrGlobalAlloc(count * kSectorSize)))) {
    return nullptr;
  }
  void *cell = NewCell(table);  // a count of 0 gives an empty table
  if (!cell) {
    orxPtrGlobalFree(table);
    return nullptr;
  }
  // A chain that comes back to a sector would load that sector twice as
  // MiniFAT: the open fails instead.
  const uint32_t span = ChainSpan(first, fat, count);
  ChainCursor at{};
  for (uint32_t i = 0; i < count; ++i) {
    int32_t position;
    if (i >= span || !AdvanceChain(&at, first, i, fat) || !SectorOffset(at.sector, 0, &position) ||
        seekSource(stream, position, SEEK_SET) != position ||
        readLongsFromSource(stream, table + i * kEntriesPerTableSector, static_cast<int32_t>(kEntriesPerTableSector)) !=
            static_cast<int32_t>(kEntriesPerTableSector)) {
      FreeCell(cell);
      return nullptr;
    }
  }
  return cell;
}

const MiniStreamIndex *MiniStreamSectors(const OrxStream *block) {
  MiniStreamIndex *index = block->directoryCell ? nullptr : HeaderMiniStream(block->header);
  if (!index) return nullptr;
  if (!index->loaded) {
    const SectorTable fat = FatOf(block);
    const uint32_t span = ChainSpan(block->miniStreamStart, fat, fat.count);
    uint32_t *list = nullptr;
    if (span) {
      list = static_cast<uint32_t *>(orxPtrGlobalAlloc(span * sizeof(uint32_t)));
      if (!list) return nullptr;
      ChainCursor at{};
      for (uint32_t i = 0; i < span; ++i) {
        AdvanceChain(&at, block->miniStreamStart, i, fat);
        list[i] = at.sector;
      }
    }
    index->sectors = list;
    index->count = span;
    index->start = block->miniStreamStart;
    index->loaded = 1;
  }
  return index->start == block->miniStreamStart ? index : nullptr;
}

int32_t SetMiniFat(OrxStream *block, uint32_t index, uint32_t value) {
  return SetTableEntry(block->miniFatCell, &HeaderOf(block)->miniFatSectorCount, index, value);
}

bool GrowMiniFat(OrxStream *block, uint32_t index) {
  return GrowTableFor(block->miniFatCell, &HeaderOf(block)->miniFatSectorCount, index) != 0;
}

bool WriteMiniFat(OrxStream *root) {
  CompoundHeader *header = HeaderOf(root);
  uint32_t last = kNoStream;
  for (uint32_t i = 0; i < header->miniFatSectorCount; ++i) {
    const SectorTable mini = MiniFatOf(root);
    uint32_t sector;
    if (!CurrentSector(root->fileStream, &sector) ||
        !WriteLongs(root->fileStream, mini.entries + i * kEntriesPerTableSector, kEntriesPerTableSector) ||
        !LinkNewSector(root, &header->firstMiniFatSector, &last, sector)) {
      return false;
    }
  }
  return true;
}

// ---------------------------------------------------------------------------
// Writing a small stream's staged bytes into the mini-stream. Between
// operations the document's file stream stands at the end of the file, on a
// sector boundary; the writer moves it to the mini sector it fills and puts
// it back at the end.

namespace {

const uint8_t kZeroSector[kSectorSize] = {};

bool AppendZeroSector(void *stream) {
  return orxWriteChar(stream, kZeroSector, kSectorSize) == static_cast<int32_t>(kSectorSize);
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

// One run of the writer: the next mini sector m, the regular sector s of the
// mini-stream that holds it, and the last mini sector of the stream's chain.
struct MiniWrite {
  OrxStream *block;
  DirectoryEntry *root;
  uint32_t m;
  uint32_t s;
  uint32_t tail;
  int32_t written;
};

// A document without a mini-stream: its first sector is appended here, and
// mini sector 0 starts it.
bool StartMiniStream(MiniWrite *w) {
  void *file = w->block->fileStream;
  const bool ok = CurrentSector(file, &w->s) && SetFat(w->block, w->s, kEndOfChain) && AppendZeroSector(file) &&
                  FlushFile(file) && SeekFileTo(file, static_cast<int32_t>((w->s + 1) * kSectorSize));
  if (ok) {
    w->root->startSector = w->s;
    StateOf(w->block)->miniStream = {1, w->s, 0, w->s};
  }
  w->m = 0;
  return ok;
}

// The first free mini sector and its sector of the mini-stream, which gets
// one more sector at the end of the file when the chain is too short; the
// file stream is moved there.
bool FindFreeMiniSector(MiniWrite *w) {
  OrxStream *block = w->block;
  void *file = block->fileStream;
  CompoundHeader *header = HeaderOf(block);
  WriterState *state = StateOf(block);
  // Mini sectors are taken in order and never given back, so every entry
  // below the remembered one is in use.
  const SectorTable mini = MiniFatOf(block);
  const uint32_t limit = header->miniFatSectorCount * kEntriesPerTableSector;
  uint32_t m = state->miniFree;
  while (m < limit && mini.entries[m] != kFreeSect) ++m;
  state->miniFree = m;
  w->m = m;
  bool ok = m < limit || GrowMiniFat(block, m);
  const uint32_t at = m / kMiniSectorsPerSector;
  if (ok && !AdvanceChain(&state->miniStream, w->root->startSector, at, FatOf(block))) {
    // The chain ends before: its last sector gets one more, appended.
    const uint32_t last = state->miniStream.valid ? state->miniStream.sector : w->root->startSector;
    ok = FatOf(block).Holds(last) && CurrentSector(file, &w->s) && GrowFat(block, w->s) &&
         SetFat(block, last, w->s) && SetFat(block, w->s, kEndOfChain) && AppendZeroSector(file);
    if (ok) state->miniStream = {1, w->root->startSector, at, w->s};
  } else {
    w->s = ok ? state->miniStream.sector : 0;
  }
  int32_t target;
  return ok && FlushFile(file) && SectorOffset(w->s, m % kMiniSectorsPerSector * kMiniSectorSize, &target) &&
         SeekFileTo(file, target);
}

// The mini-stream's sector for the piece about to be written, c, at the
// file stream's position: a sector at the end of the file joins the
// mini-stream; a sector of other data makes the mini-stream go on at the
// end of the file.
bool KeepMiniStreamChained(MiniWrite *w) {
  OrxStream *block = w->block;
  void *file = block->fileStream;
  uint32_t c;
  if (!CurrentSector(file, &c) || !GrowFat(block, c)) return false;
  if (FatOf(block).entries[c] == kFreeSect) {
    const bool ok = SetFat(block, w->s, c) && SetFat(block, c, kEndOfChain);
    w->s = c;
    return ok;
  }
  if (c == w->s) return true;
  uint32_t e;
  bool ok = SeekFileEnd(file) && CurrentSector(file, &e) && GrowFat(block, e);
  if (ok && FatOf(block).entries[e] == kFreeSect) {
    ok = SetFat(block, w->s, e) && SetFat(block, e, kEndOfChain);
    w->s = e;
  }
  return ok;
}

// Writes one 64-byte piece as mini sector m and links it into the stream's
// mini chain.
bool WriteMiniSector(MiniWrite *w, const uint8_t *piece) {
  OrxStream *block = w->block;
  if (!GrowMiniFat(block, w->m) ||
      orxWrite(block->fileStream, piece, kMiniSectorSize) != static_cast<int32_t>(kMiniSectorSize)) {
    return false;
  }
  DirectoryEntry *entry = &DirectoryOf(block)[block->entryIndex];
  if (entry->startSector == kFreeSect) {
    entry->startSector = w->m;
    block->entryStart = w->m;
  } else {
    SetMiniFat(block, w->tail, w->m);
  }
  SetMiniFat(block, w->m, kEndOfChain);
  w->tail = w->m;
  w->root->size += kMiniSectorSize;
  w->m += 1;
  StateOf(block)->miniFree = w->m;
  w->written += kMiniSectorSize;
  return true;
}

// Clears the staging buffer, fills the rest of the last sector with zeros
// (free mini sectors) and puts the file stream back at the end of the file.
bool FinishMiniSector(MiniWrite *w, bool ok) {
  OrxStream *block = w->block;
  void *file = block->fileStream;
  StagingCell *cell = StagingOf(block);
  std::memset(cell->buffer, 0, kStagingSize);
  block->bufferPos = 0;
  const int32_t position = orxSeek(file, 0, SEEK_CUR);
  if (ok && position % static_cast<int32_t>(kSectorSize) != 0) {
    const int32_t pad = static_cast<int32_t>(kSectorSize) - position % static_cast<int32_t>(kSectorSize);
    ok = position > 0 && orxWrite(file, cell->buffer, pad) == pad;
  }
  return FlushFile(file) && SeekFileEnd(file) && ok;
}

}  // namespace

extern "C" int32_t orxDocWriteToMiniFAT(void *handle) {
  OrxStream *block = LockBlock(handle);
  if (!IsCreatedStream(block)) return 0;
  // Nothing staged: an empty stream takes no mini sector, and a document
  // whose small streams are all empty has no mini-stream (its root's chain
  // stays empty).
  if (block->bufferPos <= 0) return 0;
  DirectoryEntry *root = RootEntry(block);
  if (!root) return 0;
  MiniWrite w{block, root, 0, 0, kNoStream, 0};
  bool ok = root->startSector == kFreeSect ? StartMiniStream(&w) : FindFreeMiniSector(&w);
  // The stream's own mini chain ends here (it is empty unless this writer
  // ran for the stream before).
  if (ok && block->entryStart != kFreeSect) w.tail = ChainEnd(block->entryStart, MiniFatOf(block));
  const uint8_t *staged = StagingOf(block)->buffer;
  for (int32_t offset = 0; ok && offset < block->bufferPos; offset += kMiniSectorSize) {
    ok = KeepMiniStreamChained(&w) && WriteMiniSector(&w, staged + offset);
  }
  if (!FinishMiniSector(&w, ok)) MarkDamaged(block);
  return w.written;
}
