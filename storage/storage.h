// Chief header of the compound-document layer (structured storage, version 3,
// 512-byte sectors): the on-disk records, the special sector values, the cells
// through which all blocks of one document share its tables, and the helpers
// that the reading and the writing side both use.
//
// A storage, and the inner side of every stream inside a document, is an
// OrxStream block (include/ibgp4/streams.h) copied from the block it derives
// from; the storage fields at the end of OrxStream are used as follows:
//   header          CompoundHeader of the document (a DocumentHeader block),
//                   shared, owned by the root block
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
//   entryCountCell  cell holding the number of directory entries created
//   entryIndex      the block's entry in the in-memory directory table
//   directoryCell   cell of the in-memory directory table (created documents)
//   fileStream      the stream a created document is written to
#pragma once

#include <ibgp4/platform.h>
#include <ibgp4/storage.h>
#include <ibgp4/streams.h>

#include "streams/control_block.h"
#include "streams/streams.h"

#include <cstddef>
#include <cstdint>
#include <vector>

// ---------------------------------------------------------------------------
// Geometry

constexpr uint32_t kSectorSize = 512;
constexpr uint32_t kSectorShift = 9;
constexpr uint32_t kMiniSectorSize = 64;
constexpr uint32_t kMiniSectorShift = 6;
constexpr uint32_t kMiniStreamCutoff = 4096;
constexpr uint32_t kHeaderSize = 512;             // the header sector
constexpr uint32_t kEntriesPerTableSector = 128;  // FAT, MiniFAT and DIFAT values
constexpr uint32_t kEntrySize = 128;              // one directory entry on disk
constexpr uint32_t kEntriesPerDirectorySector = 4;
constexpr uint32_t kHeaderDifatSlots = 109;
constexpr uint32_t kDifatSlotsPerSector = 127;    // then the next DIFAT sector
constexpr uint32_t kMiniSectorsPerSector = 8;
constexpr uint32_t kMaxNameLength = 64;           // name bytes incl. terminator
constexpr uint32_t kMaxNameChars = 31;
constexpr uint16_t kByteOrderMark = 0xFFFE;
constexpr uint16_t kMinorVersion = 0x003E;
constexpr uint16_t kMajorVersion = 3;

// Special sector values.
constexpr uint32_t kFreeSect = 0xFFFFFFFFu;    // free FAT entry; also "none"
constexpr uint32_t kNoStream = 0xFFFFFFFFu;    // no entry in a directory link
constexpr uint32_t kEndOfChain = 0xFFFFFFFEu;  // last sector of a chain
constexpr uint32_t kFatSect = 0xFFFFFFFDu;     // sector holds part of the FAT
constexpr uint32_t kDifSect = 0xFFFFFFFCu;     // sector holds part of the DIFAT

// Entry types.
constexpr uint8_t kTypeStorage = 1;
constexpr uint8_t kTypeStream = 2;
constexpr uint8_t kTypeRoot = 5;

// Record formats of the struct format language.
constexpr const char *kHeaderFormat = "8c16c5s10c8l";
constexpr const char *kEntryReadFormat = "64C1S2C3L16C1L2D2L2C";
constexpr const char *kEntryWriteFormat = "64C1S2C3L16C1L2D2L2C2C";

// The root entry's name, by which the mini-stream writer finds it.
constexpr const char *kRootEntryName = "Root Entry";

// ---------------------------------------------------------------------------
// Records

// Header bytes 0-75 in memory form ("8c16c5s10c8l"); bytes 76-511 hold the
// first 109 FAT sector numbers and are read and written separately.
struct CompoundHeader {
  uint8_t signature[8];
  uint8_t classId[16];
  uint16_t minorVersion;
  uint16_t majorVersion;
  uint16_t byteOrder;
  uint16_t sectorShift;
  uint16_t miniSectorShift;
  uint8_t reserved[10];  // 6 reserved bytes and the directory sector count
  uint32_t fatSectorCount;
  uint32_t firstDirectorySector;
  uint32_t transactionSignature;
  uint32_t miniStreamCutoff;
  uint32_t firstMiniFatSector;
  uint32_t miniFatSectorCount;
  uint32_t firstDifatSector;
  uint32_t difatSectorCount;
};
static_assert(sizeof(CompoundHeader) == 76, "header record");
static_assert(offsetof(CompoundHeader, reserved) == 34, "header record");
static_assert(offsetof(CompoundHeader, fatSectorCount) == 44, "header record");

// One directory entry in memory form ("64C1S2C3L16C1L2D2L2C" reads all but
// the last two bytes of sizeHigh). After a read the name is an 8-bit string.
struct DirectoryEntry {
  char name[64];
  uint16_t nameLength;
  uint8_t type;
  uint8_t colour;
  uint32_t leftSibling;
  uint32_t rightSibling;
  uint32_t child;
  uint8_t classId[16];
  uint32_t stateBits;
  double creationTime;
  double modificationTime;
  uint32_t startSector;
  uint32_t size;
  uint8_t sizeHigh[4];
};
static_assert(sizeof(DirectoryEntry) == 136, "directory record");
static_assert(offsetof(DirectoryEntry, nameLength) == 64, "directory record");
static_assert(offsetof(DirectoryEntry, classId) == 80, "directory record");
static_assert(offsetof(DirectoryEntry, creationTime) == 104, "directory record");
static_assert(offsetof(DirectoryEntry, startSector) == 120, "directory record");
static_assert(offsetof(DirectoryEntry, sizeHigh) == 128, "directory record");

// ---------------------------------------------------------------------------
// The document header block. `header` of a block points to one of these: the
// CompoundHeader followed by the reader's copy of the directory, loaded on the
// first search and shared by every block of the document. Allocate it with
// NewHeader and release it with FreeHeader. A header block of only 76 bytes
// (no cache) is also accepted: searches then read every entry from the file.

struct DirectoryCache {
  uint32_t loaded;         // 1 once the directory chain has been read
  uint32_t entryCount;     // entries the chain holds: 4 per sector
  DirectoryEntry *entries; // orxPtrGlobalAlloc, narrowed names
  uint8_t *readable;       // 1 where the whole record could be read
  uint32_t *holder;        // the link each entry belongs to (kUnclaimed)
};

// The sectors of the mini-stream's chain, in order, built on the first read
// of a small stream of a document opened for reading, so that finding the
// sector of any mini sector costs no walk.
struct MiniStreamIndex {
  uint32_t loaded;
  uint32_t start;     // miniStreamStart the index was built from
  uint32_t count;     // sectors listed
  uint32_t *sectors;  // orxPtrGlobalAlloc
};

struct DocumentHeader {
  CompoundHeader header;
  DirectoryCache directory;
  MiniStreamIndex miniStream;
};

// A zero-filled document header (orxPtrGlobalAlloc); 0 on failure.
CompoundHeader *NewHeader();
// Frees a header from NewHeader (or a plain 76-byte one) and its cache.
void FreeHeader(void *header);
// The directory cache of a header, or null for a header without one.
DirectoryCache *HeaderCache(void *header);
// The mini-stream index of a header, or null for a header without one.
MiniStreamIndex *HeaderMiniStream(void *header);

// ---------------------------------------------------------------------------
// Cells: a pointer-sized block (orxPtrGlobalAlloc) whose one word points to a
// table, itself from orxPtrGlobalAlloc (also the entry count: a one-value
// table), or is null for an empty table. Blocks copied from one root hold the
// same cells, so a table reallocated to grow is seen by all of them.

void *NewCell(void *table);           // 0 on failure (the table is not freed)
void *CellTable(const void *cell);    // null for a null cell
void SetCellTable(void *cell, void *table);
void FreeCell(void *cell);            // frees the table and the cell
// Entries of a uint32_t table from orxPtrGlobalAlloc (0 for null).
uint32_t TableEntries(const void *table);

// ---------------------------------------------------------------------------
// Chains

// Remembers one position of one chain: the sector at `index` in the chain that
// begins at `start`. Chains only ever grow at their end, so a cursor stays
// valid while its start sector is unchanged.
struct ChainCursor {
  uint32_t valid;
  uint32_t start;
  uint32_t index;
  uint32_t sector;
};

// How many of the first `wanted` sectors of the chain beginning at `start`
// can be read: the chain ends at a value outside the table, and it is
// damaged from the first sector it visits a second time. Needs no memory and
// at most about 3 x min(wanted, entries) steps.
uint32_t ChainSpan(uint32_t start, const uint32_t *table, uint32_t entries, uint32_t wanted);

// The sector at position `index` of the chain beginning at `start` in a table
// of `entries` values. The walk starts from the cursor when it lies on the
// same chain at or before `index`, and leaves the cursor on the result.
// Returns a value >= entries (a special value or the bad sector number met)
// when the chain ends or leaves the table first, or when index >= entries.
// It does not look for revisited sectors: callers check the index against
// ChainSpan first. `cursor` may be null.
uint32_t WalkChain(ChainCursor *cursor, uint32_t start, uint32_t index, const uint32_t *table,
                   uint32_t entries);

// Last sector of the chain beginning at `start`: the last one before its end
// or before its first revisited sector. Returns `start` when it lies outside
// the table.
uint32_t ChainEnd(uint32_t start, const uint32_t *table, uint32_t entries);

// File offset of byte `offset` of sector `sector`; false when it does not fit
// the stream layer's signed 32-bit positions.
bool SectorOffset(uint32_t sector, uint32_t offset, int32_t *position);

// ---------------------------------------------------------------------------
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
// The ProcCell of a block (through its procCell), or null.
ProcCell *BlockProcCell(const OrxStream *block);

// ---------------------------------------------------------------------------
// Blocks

// Locks a block handle; null for a null handle.
inline OrxStream *LockBlock(void *handle) { return static_cast<OrxStream *>(GlobalLock(handle)); }

// Blocks are made and given windows by the stream library
// (streams/control_block.h): a storage or stream block is a copy of the block
// it derives from, with the document table, and reads the file beneath it
// through the table of the stream it was made from.
using ibgp4::streams::copyBlock;
using ibgp4::streams::ensureOwnWindow;
using ibgp4::streams::freeOwnWindow;
using ibgp4::streams::resetCopiedWindow;
using ibgp4::streams::startEmptyWindow;

// Releases what a root block owns: header with its cache, FAT, MiniFAT,
// directory table, entry count and FAT sector list, each with its cell.
void FreeTables(OrxStream *block);

// ---------------------------------------------------------------------------
// Names

// Narrows a UTF-16LE name in place to 8 bits: the byte at 2i moves to i for
// 2i below nameLength (at most 64); the bytes behind the result are cleared
// so that the name always ends inside the field.
void NarrowName(char name[64], uint16_t nameLength);

// ---------------------------------------------------------------------------
// Opening (storage/open.cpp, storage/directory.cpp, storage/allocation.cpp,
// storage/mini_allocation.cpp)

// Loads the FAT sector list: header slots, then the DIFAT sectors. Reads from
// the stream's current position (offset 76). Returns the list's cell, or 0.
void *ReadDifat(void *stream, const CompoundHeader *header, uint32_t sectorSize);
// Loads the FAT from the sectors in `list`. Returns its cell, or 0.
void *ReadFat(void *stream, const uint32_t *list, uint32_t count, uint32_t sectorSize);
// Loads `count` MiniFAT sectors along their FAT chain. Returns its cell, or 0.
void *ReadMiniFat(void *stream, const uint32_t *fat, uint32_t first, uint32_t count,
                  uint32_t sectorSize);

// Finds `name` among the children recorded in the block (from childEntry) and
// records the entry in the block (also its number, in entryIndex); 0 when
// found, 1 otherwise. Type 5 asks for the root entry, which then also sets
// miniStreamStart and miniStreamSize.
int32_t LoadEntry(void *block, const char *name, int32_t type, uint32_t sectorSize);
// The search behind LoadEntry: visits the sibling tree rooted at *current in
// pre-order (WalkChildren); on a match *current names the entry and `record`
// holds it.
bool FindEntry(void *block, const char *name, uint32_t *current, DirectoryEntry *record,
               int32_t type, uint32_t sectorSize);

// Links of the directory. Every entry that can be reached from entry 0
// belongs to the one link that reaches it first in a walk of the whole tree
// (left, right or child link of its holder; entry 0 to no link). A walk
// follows a link only to an entry that belongs to it: a link that comes back
// to an entry already reached, to an ancestor or to entry 0 is damaged, and
// so is a link to an entry that cannot be read or whose name length is above
// 64. Every entry is then visited at most once.
constexpr uint32_t kLinkLeft = 0;
constexpr uint32_t kLinkRight = 1;
constexpr uint32_t kLinkChild = 2;
constexpr uint32_t kTopLink = 0xFFFFFFFEu;    // how entry 0 is reached
constexpr uint32_t kUnclaimed = 0xFFFFFFFFu;  // an entry no link reaches
// A document's offsets are below 2^31: it holds fewer than 2^24 entries.
constexpr uint32_t kMaxEntryNumber = 1u << 24;
inline uint32_t LinkFrom(uint32_t entry, uint32_t kind) { return entry * 4 + kind; }

struct WalkOutcome {
  bool stopped;  // visit returned true
  bool damaged;  // a branch ended at a damaged link
};
using EntryVisit = bool (*)(void *context, uint32_t number, const DirectoryEntry &entry);

// Walks the sibling tree whose top entry `first` hangs from `from` (kTopLink
// for the root search at entry 0, otherwise LinkFrom(storage's entry,
// kLinkChild)) in pre-order: an entry, its left subtree, its right subtree.
// A damaged link ends its branch; the walk goes on in the others. Without
// recursion, in memory that grows with the depth of the tree.
WalkOutcome WalkChildren(void *block, uint32_t first, uint32_t from, EntryVisit visit, void *context);

// ---------------------------------------------------------------------------
// Streams (storage/stream.cpp, storage/doc_proc.cpp)

// Writing side (storage/doc_write.cpp until the writer replaces it):
// FinishCreatedStream finishes and frees the inner block of a created stream
// (one with a stagingCell) at its close and returns docClose's result;
// CommitStorage commits a root created for writing (ownsTables 1, a
// directoryCell, a stream mode with bit 0x1 or 0x2) before it is released and
// returns 0, or -1 when the commit failed.
int32_t FinishCreatedStream(void *block);
int32_t CommitStorage(void *root);
// Frees what a created document's shared state holds besides itself (its
// name index); FreeTables calls it before freeing the entry-count cell.
void ReleaseWriterState(OrxStream *block);
