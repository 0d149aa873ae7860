// The name index: directory entries by the storage that holds them and by
// their name's capitals, so that finding a child by name costs no walk of its
// siblings. The writer keeps one for every entry it creates, to refuse a name
// equal to a sibling's up to the case of Latin-1 letters; the reader builds one per storage on its first search. Open
// addressing with linear probing, at most half full.
#pragma once

#include "format.h"

// One slot: an entry and the storage (its entry number) that holds it.
struct NameSlot {
  uint32_t parent;
  uint32_t entry;  // kNoStream: never used; kTakenBack: its entry was taken back
};
constexpr uint32_t kTakenBack = 0xFFFFFFFEu;

struct NameIndex {
  NameSlot *slots;    // orxPtrGlobalAlloc, or null
  uint32_t capacity;  // slots, a power of two
  uint32_t used;      // slots in use or taken back
};

// The entry below `parent` whose name in `table` equals `name`, case-blind;
// kNoStream when there is none.
uint32_t FindName(const NameIndex &index, const DirectoryEntry *table, uint32_t parent, const char *name);
// Whether a child of `parent` has `name` up to the case of Latin-1 letters,
// as other readers of the format compare names: a writer gives no storage
// two such children.
bool HasTwin(const NameIndex &index, const DirectoryEntry *table, uint32_t parent, const char *name);
// Room for one more name; when the index is half full it is rebuilt, without
// the slots of entries taken back, at four times the names it holds. False
// when that allocation fails (the index is left as it was).
bool NameRoom(NameIndex *index, const DirectoryEntry *table);
// Adds `entry` below `parent`, after NameRoom.
void AddName(NameIndex *index, const DirectoryEntry *table, uint32_t parent, uint32_t entry);
// Takes `entry` back out: its slot stays taken until the next rebuild.
void TakeBackName(NameIndex *index, const DirectoryEntry *table, uint32_t parent, uint32_t entry);
void FreeNames(NameIndex *index);
