// The writing side of the compound-document layer: the state a document being
// created shares through its cells, the staging cell of a created stream, and
// the table helpers behind creation, stream data and the commit.
//
// A created document keeps everything in memory until its root is closed:
//   header          the CompoundHeader (a plain 76-byte block)
//   fatCell         FAT; its allocation may hold more entries than the
//                   header's FAT sector count x 128, all free
//   miniFatCell     MiniFAT, the same way
//   directoryCell   DirectoryEntry records in creation order, 8-bit names
//   entryCountCell  a WriterState, whose first word is the entry count
//   fileStream      the stream the document is written to
// A created storage has docMode 0 and a directoryCell; the inner block of a
// created stream also has a stagingCell.
#pragma once

#include "storage/storage.h"

// One slot of the name index: an entry and the storage it was created in.
struct NameSlot {
  uint32_t parent;
  uint32_t entry;  // kNoStream: never used; kTakenBack: its entry was taken back
};
constexpr uint32_t kTakenBack = 0xFFFFFFFEu;

// Shared by every block of one created document, in its entry-count cell.
struct WriterState {
  uint32_t entryCount;     // the next entry number
  uint32_t damaged;        // a write into the file failed: the commit must fail
  uint32_t miniFree;       // every MiniFAT entry below this one is in use
  uint32_t openCount;      // handles in the open list behind this record
  uint32_t openCapacity;
  uint32_t spineParent;    // the storage whose largest child is remembered,
  uint32_t spineEnd;       // that child: the end of its tree's right spine
  uint32_t nameSlotsUsed;  // slots of the name index in use or taken back
  ChainCursor miniStream;  // a position in the mini-stream's chain
  NameSlot *names;         // the name index (orxPtrGlobalAlloc), or null
  uint32_t nameCapacity;   // its slots, a power of two
  uint32_t unused;
  // followed by openCapacity handles: created sub-storages and inner blocks
  // of created streams that are not closed yet
};
static_assert(sizeof(WriterState) % sizeof(void *) == 0, "open list alignment");

// The staging cell of a created stream: its first word is the staging
// buffer; the rest remembers the stream's chain so that appending a sector
// and overwriting in place do not walk it from the start.
struct StagingCell {
  uint8_t *buffer;         // kStagingSize bytes (orxPtrGlobalAlloc)
  uint32_t chainLength;    // sectors in the stream's FAT chain
  uint32_t chainTail;      // its last sector
  ChainCursor overwrite;   // last sector found for an overwrite in place
};

constexpr int32_t kStagingSize = 4096;

inline WriterState *StateOf(const OrxStream *block) {
  return static_cast<WriterState *>(CellTable(block->entryCountCell));
}
inline DirectoryEntry *DirectoryOf(const OrxStream *block) {
  return static_cast<DirectoryEntry *>(CellTable(block->directoryCell));
}
inline CompoundHeader *HeaderOf(const OrxStream *block) {
  return static_cast<CompoundHeader *>(block->header);
}
inline StagingCell *StagingOf(const OrxStream *block) {
  return block->stagingCell ? static_cast<StagingCell *>(GlobalLock(block->stagingCell)) : nullptr;
}
// A storage made by orxCreateStorage whose document is still open.
inline bool IsCreatedStorage(const OrxStream *block) {
  return block && block->directoryCell && block->entryCountCell && block->fatCell &&
         block->miniFatCell && block->header && !block->isStream && !block->docMode;
}
// The inner block of a stream made by orxCreateStream.
inline bool IsCreatedStream(const OrxStream *block) {
  return block && block->stagingCell && block->isStream && block->directoryCell &&
         block->entryCountCell && block->fatCell && block->miniFatCell && block->header &&
         block->fileStream;
}

// Fills a header with the values a new document starts with (mode 1; other
// modes do nothing). The FAT and MiniFAT sector counts are left at 0.
void InitHeader(OrxStream *block, int32_t mode);

// Stores value at index of the table in `cell`, whose sector count is
// *sectorCount (the header's FAT or MiniFAT count). An index at or past
// *sectorCount x 128 first grows the table by whole sectors of free entries,
// counting each; 0 when that growth fails (nothing is stored), 1 otherwise.
int32_t SetTableEntry(void *cell, uint32_t *sectorCount, uint32_t index, uint32_t value);
// The FAT entry through the header's FAT sector count.
inline int32_t SetFatEntry(CompoundHeader *header, void *fatCell, uint32_t index, uint32_t value) {
  return SetTableEntry(fatCell, &header->fatSectorCount, index, value);
}
// Grows the table so that index lies below *sectorCount x 128; 0 on failure.
int32_t GrowTableFor(void *cell, uint32_t *sectorCount, uint32_t index);

// The sector that holds the stream's current position (position / 512 - 1);
// false when the position cannot be told or lies inside the header.
bool CurrentSector(void *stream, uint32_t *sector);

// Links a new directory entry below `parent` (its own entry's child tree) in
// the house order: shorter names left, equal lengths by signed bytes.
// False, linking nothing, when a sibling has exactly the same name.
bool InsertEntry(uint32_t index, OrxStream *parent);

// The open list of a document: reserve room first, so that adding cannot
// fail once an entry has been made.
bool ReserveOpen(OrxStream *block);
void AddOpen(OrxStream *block, void *handle);
void RemoveOpen(OrxStream *block, void *handle);
// Takes the last handle off the open list; null when it is empty.
void *TakeOpen(OrxStream *block);

// Closing a created storage (storage/commit.cpp): a sub-storage leaves the
// open list; the root finishes every stream still open, detaches open
// sub-storages and, on a writable stream, commits. 0, or -1 when the commit
// failed or a write of the document's data had failed before.
int32_t CloseCreatedStorage(void *handle);
