// What the blocks of one document share, and typed access to it.
//
// A storage, and the inner side of every stream inside a document, is a
// stream control block (include/ibgp4/streams.h) copied from the block it
// derives from; the storage fields at the end of OrxStream are used as follows:
//   header          the document's CompoundHeader (a DocumentHeader block
//                   when read, a plain 76-byte one when created), shared,
//                   owned by the root block
//   ownBuffer       1 when the block owns its file window `buffer`
//   docPosition     read/write position inside the block's entry
//   ownsTables      1 in the root block that frees header, tables and cells
//   docMode         1 in a block opened for reading (a storage, a stream's
//                   inner block), whose table sends orxRead and orxSeek to
//                   docRead and docSeek
//   isStream        1 in the inner block of a stream
//   fatCell         cell of the FAT (uint32_t entries)
//   miniFatCell     cell of the MiniFAT
//   miniStreamStart first sector of the mini-stream (root entry's start)
//   miniStreamSize  size of the mini-stream (root entry's size)
//   entryStart      start sector (or mini sector) of the block's own entry
//   entrySize       size of the block's own entry
//   childEntry      entry number where a search for children begins
//   procCell        handle of the ProcCell given to docProc as its instance
//   difatCell       cell of the FAT sector list (while opening, during commit)
//   entryCountCell  cell of the WriterState of a created document, whose
//                   first word is the number of entries created
//   entryIndex      the block's entry in the directory
//   directoryCell   cell of the in-memory directory table (created documents)
//   fileStream      the stream a created document is written to
// A created storage has docMode 0 and a directoryCell; the inner block of a
// created stream also has a stagingCell.
#pragma once

#include <ibgp4/platform.h>
#include <ibgp4/streams.h>

#include "chain.h"
#include "format.h"
#include "name_index.h"

// Locks a block handle; null for a null handle.
inline OrxStream *LockBlock(void *handle) { return static_cast<OrxStream *>(GlobalLock(handle)); }

// ---------------------------------------------------------------------------
// Cells: a pointer-sized block (orxPtrGlobalAlloc) whose one word points to a
// table, itself from orxPtrGlobalAlloc, or is null for an empty table. Blocks
// copied from one root hold the same cells, so a table reallocated to grow is
// seen by all of them.

void *NewCell(void *table);           // 0 on failure (the table is not freed)
void *CellTable(const void *cell);    // null for a null cell
void SetCellTable(void *cell, void *table);
void FreeCell(void *cell);            // frees the table and the cell
// Entries of a uint32_t table from orxPtrGlobalAlloc (0 for null).
uint32_t TableEntries(const void *table);

// ---------------------------------------------------------------------------
// Steps of the writer on the stream a created document is written to.

// Writes back what the stream buffers; false when that failed.
inline bool FlushFile(void *file) { return FlushOrxIO(file) != -1; }
// Positions the stream at `position` from the start; false for a negative
// position or a seek that did not reach it.
inline bool SeekFileTo(void *file, int32_t position) {
  return position >= 0 && orxSeek(file, position, SEEK_SET) == position;
}
// Positions the stream at its end.
inline bool SeekFileEnd(void *file) { return orxSeek(file, 0, SEEK_END) >= 0; }

// ---------------------------------------------------------------------------
// The state a created document shares, in its entry-count cell.
struct WriterState {
  uint32_t entryCount;     // the next entry number
  uint32_t damaged;        // a write into the file failed: the commit must fail
  uint32_t miniFree;       // every MiniFAT entry below this one is in use
  uint32_t openCount;      // handles in the open list behind this record
  uint32_t openCapacity;
  uint32_t spineParent;    // the storage whose largest child is remembered,
  uint32_t spineEnd;       // that child: the end of its tree's right spine
  uint32_t unused;
  ChainCursor miniStream;  // a position in the mini-stream's chain
  NameIndex names;         // every entry created but the root
  // followed by openCapacity handles: created sub-storages and inner blocks
  // of created streams that are not closed yet
};
static_assert(sizeof(WriterState) % sizeof(void *) == 0, "open list alignment");

// The staging cell of a created stream: its first word is the staging
// buffer; the rest remembers the stream's chain so that appending a sector
// and overwriting in place do not walk it from the start.
struct StagingCell {
  uint8_t *buffer;        // kStagingSize bytes (orxPtrGlobalAlloc)
  uint32_t chainLength;   // sectors in the stream's FAT chain
  uint32_t chainTail;     // its last sector
  ChainCursor overwrite;  // last sector found for an overwrite in place
};
constexpr int32_t kStagingSize = 4096;

// The cell given to docProc as its instance: the inner block's handle, the
// outer stream the caller holds, and the chain positions that make
// sequential reads linear.
struct ProcCell {
  void *block;             // handle of the inner block
  void *outer;             // the stream handle from orxOpen, or null
  ChainCursor data;        // the entry's chain in the FAT (4096 bytes or more)
  ChainCursor mini;        // the entry's chain in the MiniFAT (smaller entries)
  ChainCursor miniStream;  // the mini-stream's chain in the FAT
  uint32_t spanKnown;      // 1 once entrySpan is computed
  uint32_t entrySpan;      // sectors (or mini sectors) of the entry's chain
                           // that can be read: ChainSpan for its size
};

// A zero-filled movable ProcCell holding `block`; its handle, or 0.
void *NewProcCell(void *block);

// ---------------------------------------------------------------------------
// Typed access to what a block shares

inline CompoundHeader *HeaderOf(const OrxStream *block) { return static_cast<CompoundHeader *>(block->header); }
inline SectorTable FatOf(const OrxStream *block) {
  return TableOf(static_cast<const uint32_t *>(CellTable(block->fatCell)));
}
inline SectorTable MiniFatOf(const OrxStream *block) {
  return TableOf(static_cast<const uint32_t *>(CellTable(block->miniFatCell)));
}
inline DirectoryEntry *DirectoryOf(const OrxStream *block) {
  return static_cast<DirectoryEntry *>(CellTable(block->directoryCell));
}
inline WriterState *StateOf(const OrxStream *block) {
  return static_cast<WriterState *>(CellTable(block->entryCountCell));
}
// The FAT sector list, present while a root is opened and during the commit.
inline const uint32_t *FatSectorListOf(const OrxStream *block) {
  return static_cast<const uint32_t *>(CellTable(block->difatCell));
}
inline StagingCell *StagingOf(const OrxStream *block) {
  return block->stagingCell ? static_cast<StagingCell *>(GlobalLock(block->stagingCell)) : nullptr;
}
// The ProcCell of a block (through its procCell), or null.
ProcCell *ProcCellOf(const OrxStream *block);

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

// A write of the document's data failed: its commit must fail.
void MarkDamaged(OrxStream *block);

// Releases what a root block owns: header with its caches, FAT, MiniFAT,
// directory table, writer state and FAT sector list, each with its cell.
void FreeTables(OrxStream *block);

// ---------------------------------------------------------------------------
// The open list of a created document: reserve room first, so that adding
// cannot fail once an entry has been made.
bool ReserveOpen(OrxStream *block);
void AddOpen(OrxStream *block, void *handle);
void RemoveOpen(OrxStream *block, void *handle);
// Takes the last handle off the open list; null when it is empty.
void *TakeOpen(OrxStream *block);
