// The directory: 128-byte entries in a chain of sectors (storage/entry.cpp
// converts one entry), linked into one sibling tree per storage. A read
// document's directory is loaded once, on its first search, into a cache
// shared by all its blocks; its trees are walked in pre-order, and each
// storage's children get a name index on the first search there. A created
// document keeps its directory table in memory, links every new entry into
// its parent's tree in the house order, and writes the table at the commit.
#pragma once

#include "document.h"

// ---------------------------------------------------------------------------
// One entry (storage/entry.cpp)

// Narrows a UTF-16LE name in place to 8 bits: the byte at 2i moves to i for
// 2i below nameLength (at most 64); the bytes behind the result are cleared
// so that the name always ends inside the field.
void NarrowName(char name[64], uint16_t nameLength);
// One on-disk entry (its first 126 bytes) in memory form, in the byte order
// of intFormat 1 (big) or any other value (little), the name narrowed.
void DecodeEntry(const uint8_t *raw, bool bigEndian, DirectoryEntry *entry);
// The entry's form for the disk: its name widened to UTF-16LE, and an entry
// that never received data (start sector free) given an empty chain.
void PrepareForDisk(DirectoryEntry *entry);
// Names fit the 64-byte UTF-16 field with their terminator: 31 characters.
bool NameAccepted(const char *name);
// A new entry of `type` named `name`, linked to nothing, without data.
void FillEntry(DirectoryEntry *entry, const char *name, uint8_t type);
// The house order of siblings: the shorter name first; among equal lengths
// the names compared byte by byte as signed bytes.
int CompareEntries(const DirectoryEntry &a, const DirectoryEntry &b);

// ---------------------------------------------------------------------------
// Reading

// The reader's copy of the directory, in the document's header block.
struct DirectoryCache {
  uint32_t loaded;          // 1 once the directory chain has been read
  uint32_t entryCount;      // entries the chain holds: 4 per sector
  DirectoryEntry *entries;  // orxPtrGlobalAlloc, narrowed names
  uint8_t *readable;        // 1 where the whole record could be read
  uint32_t *holder;         // the link each entry belongs to (kUnclaimed)
  NameIndex names;          // children of the storages in `indexed`
  uint8_t *indexed;         // 1 for a storage whose children are in `names`
};
void FreeDirectoryCache(DirectoryCache *cache);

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
  bool stopped;            // visit returned true
  bool damaged;            // a branch ended at a damaged link
  bool exhausted = false;  // memory for the walk's lists ran out (damaged too)
};
using EntryVisit = bool (*)(void *context, uint32_t number, const DirectoryEntry &entry);

// Walks the sibling tree whose top entry `first` hangs from `from` (kTopLink
// for the root search at entry 0, otherwise LinkFrom(storage's entry,
// kLinkChild)) in pre-order: an entry, its left subtree, its right subtree.
// A damaged link ends its branch; the walk goes on in the others. Without
// recursion, in memory that grows with the depth of the tree.
WalkOutcome WalkChildren(void *block, uint32_t first, uint32_t from, EntryVisit visit, void *context);

// The search behind LoadEntry: the first entry of the sibling tree at
// *current, in the pre-order of WalkChildren, whose name equals `name`
// case-blind (type 5: the first root entry, whatever its name). On a match
// *current names the entry and `record` holds it. A storage's children are
// found through its name index, which gives that same entry.
bool FindEntry(void *block, const char *name, uint32_t *current, DirectoryEntry *record, int32_t type);
// Finds `name` among the children recorded in the block (from childEntry) and
// records the entry in the block (also its number, in entryIndex); 0 when
// found, 1 otherwise. Type 5 asks for the root entry, which then also sets
// miniStreamStart and miniStreamSize.
int32_t LoadEntry(void *block, const char *name, int32_t type);

// ---------------------------------------------------------------------------
// Writing

// Where a new entry was linked, so that it can be taken back.
struct EntryLink {
  uint32_t holder;
  uint32_t *slot;
};
// A created root's directory table: room for four records (orxPtrGlobalAlloc).
void *NewDirectoryTable();
// Starts the directory of a created document with its root entry.
void StartDirectory(OrxStream *root, const char *name);
// Adds an entry of `type` named `name` below `parent` (a created storage);
// its number, or kNoStream when the directory cannot grow or a sibling has
// the same name, case-blind: the reader finds entries case-blind and could
// not tell the two apart.
uint32_t AddEntry(OrxStream *parent, const char *name, uint8_t type, EntryLink *link);
// Takes back the entry just added (the last one, a leaf of its tree).
void RemoveLastEntry(OrxStream *parent, const EntryLink &link);
// Writes the directory at the commit, four entries a sector, chained
// through the FAT.
bool WriteDirectory(OrxStream *root);
