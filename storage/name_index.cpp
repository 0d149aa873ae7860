// The name index of directory entries, by storage and case-blind name.
#include "storage.h"

#include <cstring>

namespace {

// A name's byte i is the UTF-16 code unit i on disk, so byte values are
// Latin-1 letters. Their capital: ASCII and Latin-1 small letters (not the
// division sign 0xF7, nor 0xFF, whose capital is outside Latin-1).
uint8_t Capital(uint8_t byte) {
  const bool small = (byte >= 'a' && byte <= 'z') || (byte >= 0xE0 && byte <= 0xFE && byte != 0xF7);
  return small ? static_cast<uint8_t>(byte - 0x20) : byte;
}

// Hashed by capitals: names that the reader's comparison (ASCII letters) or
// the writer's (Latin-1 letters) takes for equal hash alike.
uint32_t NameHash(uint32_t parent, const char *name) {
  uint32_t hash = 2166136261u;  // FNV-1a
  auto mix = [&](uint8_t byte) { hash = (hash ^ byte) * 16777619u; };
  for (int i = 0; i < 4; ++i) mix(static_cast<uint8_t>(parent >> (8 * i)));
  for (const char *c = name; *c; ++c) mix(Capital(static_cast<uint8_t>(*c)));
  return hash;
}

bool SameCapitals(const char *a, const char *b) {
  for (; *a && *b; ++a, ++b) {
    if (Capital(static_cast<uint8_t>(*a)) != Capital(static_cast<uint8_t>(*b))) return false;
  }
  return *a == *b;
}

// The slot holding `entry` or, for kNoStream, the first slot free for it.
NameSlot *FindSlot(const NameIndex &index, uint32_t parent, const char *name, uint32_t entry) {
  const uint32_t mask = index.capacity - 1;
  for (uint32_t i = NameHash(parent, name) & mask;; i = (i + 1) & mask) {
    NameSlot *slot = &index.slots[i];
    if (slot->entry == kNoStream || (slot->entry == entry && slot->parent == parent)) return slot;
  }
}

// The first live entry of `parent` along `name`'s probe sequence whose name
// `same` takes for `name`, or kNoStream.
template <typename Same>
uint32_t FirstLive(const NameIndex &index, const DirectoryEntry *table, uint32_t parent, const char *name,
                   Same same) {
  if (!index.slots) return kNoStream;
  const uint32_t mask = index.capacity - 1;
  for (uint32_t i = NameHash(parent, name) & mask;; i = (i + 1) & mask) {
    const NameSlot &slot = index.slots[i];
    if (slot.entry == kNoStream) return kNoStream;
    if (slot.entry != kTakenBack && slot.parent == parent && same(table[slot.entry].name, name)) return slot.entry;
  }
}

}  // namespace

uint32_t FindName(const NameIndex &index, const DirectoryEntry *table, uint32_t parent, const char *name) {
  return FirstLive(index, table, parent, name, [](const char *a, const char *b) { return stricmp(a, b) == 0; });
}

bool HasTwin(const NameIndex &index, const DirectoryEntry *table, uint32_t parent, const char *name) {
  return FirstLive(index, table, parent, name, SameCapitals) != kNoStream;
}

bool NameRoom(NameIndex *index, const DirectoryEntry *table) {
  if (index->slots && (index->used + 1) * 2 <= index->capacity) return true;
  uint32_t live = 0;
  for (uint32_t i = 0; i < index->capacity; ++i) live += index->slots[i].entry < kTakenBack;
  uint64_t capacity = 64;
  while (capacity < (uint64_t{live} + 1) * 4) capacity *= 2;
  if (capacity * sizeof(NameSlot) > UINT32_MAX) return false;
  NameSlot *slots = static_cast<NameSlot *>(orxPtrGlobalAlloc(static_cast<uint32_t>(capacity * sizeof(NameSlot))));
  if (!slots) return false;
  std::memset(slots, 0xFF, static_cast<size_t>(capacity * sizeof(NameSlot)));
  const NameIndex rebuilt{slots, static_cast<uint32_t>(capacity), live};
  for (uint32_t i = 0; i < index->capacity; ++i) {
    const NameSlot &old = index->slots[i];
    if (old.entry < kTakenBack) *FindSlot(rebuilt, old.parent, table[old.entry].name, kNoStream) = old;
  }
  if (index->slots) orxPtrGlobalFree(index->slots);
  *index = rebuilt;
  return true;
}

void AddName(NameIndex *index, const DirectoryEntry *table, uint32_t parent, uint32_t entry) {
  *FindSlot(*index, parent, table[entry].name, kNoStream) = {parent, entry};
  index->used += 1;
}

void TakeBackName(NameIndex *index, const DirectoryEntry *table, uint32_t parent, uint32_t entry) {
  FindSlot(*index, parent, table[entry].name, entry)->entry = kTakenBack;
}

void FreeNames(NameIndex *index) {
  if (index->slots) orxPtrGlobalFree(index->slots);
  *index = {nullptr, 0, 0};
}
