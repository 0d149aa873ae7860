// The directory: its cache in a read document, the sibling trees walked in
// pre-order, the search by name and the name index of each storage's
// children, and in a created document the table, the insertion of new
// entries in the house order and the writing at the commit.
#include "storage.h"

#include <cstring>
#include <new>
#include <unordered_map>
#include <vector>

using orxio::readSource;
using orxio::seekSource;

namespace {

// An entry a walk may stand on: read in full, its name inside the field.
bool Usable(const DirectoryEntry &entry) { return entry.nameLength <= kMaxNameLength; }

// Finds the link every reachable entry belongs to: a walk of the whole tree
// from entry 0, each entry claimed by the first link that reaches it, every
// link of a claimed entry followed once. A storage's own tree is claimed
// before any tree below it, so that of two links to one entry the one
// nearer the root is the entry's own, and a link back up is always the
// damaged one. fetch(number) gives a usable entry or null; claim(number,
// link) records the link and is false when the entry was claimed before.
// Iterative: memory grows with the entries, not with a call depth.
template <typename Fetch, typename Claim>
void ClaimLinks(Fetch fetch, Claim claim) {
  struct Pending {
    uint32_t number;
    uint32_t from;
  };
  std::vector<Pending> tree{{0, kTopLink}};  // sibling links of the tree in hand
  std::vector<Pending> below;                // child links, first come first
  size_t next = 0;
  for (;;) {
    if (tree.empty()) {
      if (next == below.size()) return;
      tree.push_back(below[next++]);
    }
    const Pending at = tree.back();
    tree.pop_back();
    if (at.number >= kMaxEntryNumber) continue;
    const DirectoryEntry *entry = fetch(at.number);
    if (!entry || !claim(at.number, at.from)) continue;
    below.push_back({entry->child, LinkFrom(at.number, kLinkChild)});
    tree.push_back({entry->rightSibling, LinkFrom(at.number, kLinkRight)});
    tree.push_back({entry->leftSibling, LinkFrom(at.number, kLinkLeft)});
  }
}

// ---------------------------------------------------------------------------
// The cache of a read document

// The directory chain as read: whole sectors, and the bytes read of each.
struct ChainBytes {
  std::vector<uint16_t> lengths;
  std::vector<uint8_t> data;
};

// After a refused seek: true when the position lies at or past the end of
// the source (a sector the file does not hold), false when the seek failed
// inside it or the end cannot be told.
bool SeekPastTheEnd(void *handle, int32_t position) {
  const int32_t size = seekSource(handle, 0, SEEK_END);
  return size >= 0 && position >= size;
}

// Reads the directory chain, followed while it names sectors of the FAT that
// it has not visited before and that lie in the file; entries behind a cycle
// or behind the end of the file are not reachable. False when a read failed
// (not a short read at the end of the file, nor a seek past it): what was read
// is then not the whole directory.
bool ReadDirectoryChain(void *handle, const OrxStream *block, ChainBytes *chain) {
  const SectorTable fat = FatOf(block);
  const uint32_t first = HeaderOf(block)->firstDirectorySector;
  const uint32_t span = ChainSpan(first, fat, kMaxEntryNumber / kEntriesPerDirectorySector);
  ChainCursor at{};
  uint8_t raw[kSectorSize];
  for (uint32_t i = 0; i < span && AdvanceChain(&at, first, i, fat); ++i) {
    int32_t position;
    if (!SectorOffset(at.sector, 0, &position)) return true;
    if (seekSource(handle, position, SEEK_SET) != position) return SeekPastTheEnd(handle, position);
    const int32_t got = readSource(handle, raw, kSectorSize);
    if (got < 0) return false;
    if (got < static_cast<int32_t>(kEntryReadBytes)) return true;
    chain->lengths.push_back(static_cast<uint16_t>(got));
    chain->data.insert(chain->data.end(), raw, raw + kSectorSize);
    if (got < static_cast<int32_t>(kSectorSize)) return true;
  }
  return true;
}

// Reads the directory chain into the cache, with the link each entry
// belongs to.
bool ReadDirectory(OrxStream *block, void *handle, DirectoryCache *cache) {
  if (!ensureOwnWindow(handle)) return false;
  ChainBytes chain;
  // A load cut short by a failed read caches nothing: the next walk reads
  // again, once the source has recovered.
  if (!ReadDirectoryChain(handle, block, &chain)) return false;
  const uint32_t count = static_cast<uint32_t>(chain.lengths.size()) * kEntriesPerDirectorySector;
  DirectoryEntry *records = nullptr;
  uint8_t *readable = nullptr;
  uint32_t *holder = nullptr;
  if (count) {
    records = static_cast<DirectoryEntry *>(orxPtrGlobalAlloc(count * sizeof(DirectoryEntry)));
    readable = static_cast<uint8_t *>(orxPtrGlobalAlloc(count));
    holder = static_cast<uint32_t *>(orxPtrGlobalAlloc(count * sizeof(uint32_t)));
    if (!records || !readable || !holder) {
      orxPtrGlobalFree(records);
      orxPtrGlobalFree(readable);
      orxPtrGlobalFree(holder);
      return false;
    }
    std::memset(holder, 0xFF, count * sizeof(uint32_t));
  }
  const bool bigEndian = static_cast<int16_t>(block->intFormat) == 1;
  for (uint32_t k = 0; k < count; ++k) {
    const uint32_t offset = (k % kEntriesPerDirectorySector) * kEntrySize;
    if (chain.lengths[k / kEntriesPerDirectorySector] < offset + kEntryReadBytes) continue;
    DecodeEntry(&chain.data[k / kEntriesPerDirectorySector * kSectorSize + offset], bigEndian, &records[k]);
    readable[k] = 1;
  }
  try {
    ClaimLinks(
        [&](uint32_t number) -> const DirectoryEntry * {
          return number < count && readable[number] && Usable(records[number]) ? &records[number] : nullptr;
        },
        [&](uint32_t number, uint32_t from) {
          if (holder[number] != kUnclaimed) return false;
          holder[number] = from;
          return true;
        });
  } catch (const std::bad_alloc &) {
    orxPtrGlobalFree(records);
    orxPtrGlobalFree(readable);
    orxPtrGlobalFree(holder);
    return false;
  }
  cache->entries = records;
  cache->readable = readable;
  cache->holder = holder;
  cache->entryCount = count;
  cache->loaded = 1;
  return true;
}

// The working lists of a load are C++ containers: when one cannot grow, the
// load fails (the walks then read the entries from the file), and no
// exception leaves the library's C calls.
bool LoadDirectory(OrxStream *block, void *handle, DirectoryCache *cache) {
  try {
    return ReadDirectory(block, handle, cache);
  } catch (const std::bad_alloc &) {
    return false;
  }
}

DirectoryCache *LoadedCache(void *handle, OrxStream *block) {
  DirectoryCache *cache = HeaderCache(block->header);
  if (!cache) return nullptr;
  if (!cache->loaded && !LoadDirectory(block, handle, cache)) return nullptr;
  return cache;
}

// Reads entry `number` from the file: the directory chain walked to its
// sector (inside its first `span` sectors), one record read there.
bool ReadEntryFromFile(void *handle, OrxStream *block, uint32_t span, uint32_t number, DirectoryEntry *record) {
  std::memset(record, 0, sizeof *record);
  const SectorTable fat = FatOf(block);
  const uint32_t index = number / kEntriesPerDirectorySector;
  if (index >= span) return false;
  const uint32_t sector = WalkChain(nullptr, HeaderOf(block)->firstDirectorySector, index, fat);
  int32_t position;
  if (!fat.Holds(sector) || !SectorOffset(sector, number % kEntriesPerDirectorySector * kEntrySize, &position) ||
      !ensureOwnWindow(handle)) {
    return false;
  }
  if (seekSource(handle, position, SEEK_SET) != position ||
      orxio::readStructFromSource(handle, kEntryReadFormat, record, 1) != 1 ||
      seekSource(handle, 0, SEEK_CUR) != position + static_cast<int32_t>(kEntryReadBytes)) {
    std::memset(record, 0, sizeof *record);
    return false;
  }
  NarrowName(record->name, record->nameLength);
  return true;
}

// The entries a walk sees, with the link each belongs to: the document's
// cache, or, without one, the entries reachable from the root read from the
// file for this walk alone.
class DirectoryView {
 public:
  DirectoryView(void *handle, OrxStream *block) : cache_(LoadedCache(handle, block)) {
    if (cache_) return;
    // No entry lies behind the directory chain's end or its first revisited
    // sector.
    const SectorTable fat = FatOf(block);
    const uint32_t span = ChainSpan(HeaderOf(block)->firstDirectorySector, fat, fat.count);
    ClaimLinks(
        [&](uint32_t number) -> const DirectoryEntry * {
          auto found = read_.find(number);
          if (found == read_.end()) {
            DirectoryEntry record;
            const bool ok = ReadEntryFromFile(handle, block, span, number, &record) && Usable(record);
            found = read_.emplace(number, Read{ok, record}).first;
          }
          return found->second.ok ? &found->second.entry : nullptr;
        },
        [&](uint32_t number, uint32_t from) { return holder_.emplace(number, from).second; });
  }

  // Entry `number` when the link `from` reaches it; null when the link is
  // damaged.
  const DirectoryEntry *Reach(uint32_t number, uint32_t from) const {
    if (number >= kMaxEntryNumber) return nullptr;
    if (cache_) {
      if (number >= cache_->entryCount || cache_->holder[number] != from) return nullptr;
      return &cache_->entries[number];
    }
    auto holder = holder_.find(number);
    if (holder == holder_.end() || holder->second != from) return nullptr;
    return &read_.at(number).entry;
  }

 private:
  struct Read {
    bool ok;
    DirectoryEntry entry;
  };
  DirectoryCache *cache_;
  std::unordered_map<uint32_t, Read> read_;
  std::unordered_map<uint32_t, uint32_t> holder_;
};

}  // namespace

void FreeDirectoryCache(DirectoryCache *cache) {
  if (cache->entries) orxPtrGlobalFree(cache->entries);
  if (cache->readable) orxPtrGlobalFree(cache->readable);
  if (cache->holder) orxPtrGlobalFree(cache->holder);
  if (cache->indexed) orxPtrGlobalFree(cache->indexed);
  FreeNames(&cache->names);
}

namespace {

WalkOutcome WalkTree(void *handle, uint32_t first, uint32_t from, EntryVisit visit, void *context) {
  OrxStream *block = LockBlock(handle);
  if (!block || !block->header) return {false, first != kNoStream};
  const DirectoryView view(handle, block);
  struct Pending {
    uint32_t number;
    uint32_t from;
  };
  std::vector<Pending> pending;  // right subtrees still to visit
  bool damaged = false;
  uint32_t number = first;
  for (;;) {
    if (number == kNoStream) {
      if (pending.empty()) return {false, damaged};
      number = pending.back().number;
      from = pending.back().from;
      pending.pop_back();
      continue;
    }
    const DirectoryEntry *entry = view.Reach(number, from);
    if (!entry) {
      damaged = true;
      number = kNoStream;
      continue;
    }
    if (visit(context, number, *entry)) return {true, damaged};
    if (entry->rightSibling != kNoStream) pending.push_back({entry->rightSibling, LinkFrom(number, kLinkRight)});
    from = LinkFrom(number, kLinkLeft);
    number = entry->leftSibling;
  }
}

}  // namespace

// A walk that runs out of memory for its lists (the view's entries, the
// subtrees still to visit) ends as a damaged one: the listing fails with -1,
// a search finds nothing.
WalkOutcome WalkChildren(void *handle, uint32_t first, uint32_t from, EntryVisit visit, void *context) {
  try {
    return WalkTree(handle, first, from, visit, context);
  } catch (const std::bad_alloc &) {
    return {false, true, true};
  }
}

// ---------------------------------------------------------------------------
// Searching by name

namespace {

bool Matches(const DirectoryEntry &entry, const char *name, int32_t type) {
  return (type == kTypeRoot && entry.type == kTypeRoot) || stricmp(entry.name, name) == 0;
}

struct Search {
  const char *name;
  int32_t type;
  uint32_t number;
  DirectoryEntry *record;
};

bool VisitForSearch(void *context, uint32_t number, const DirectoryEntry &entry) {
  Search *search = static_cast<Search *>(context);
  if (!Matches(entry, search->name, search->type)) return false;
  *search->record = entry;
  search->number = number;
  return true;
}

struct Indexing {
  DirectoryCache *cache;
  uint32_t storage;
  bool failed;
};

// Indexes each child under its name unless an earlier one in the walk holds
// that name already: the search would meet that one first.
bool VisitForIndex(void *context, uint32_t number, const DirectoryEntry &entry) {
  Indexing *indexing = static_cast<Indexing *>(context);
  DirectoryCache *cache = indexing->cache;
  if (FindName(cache->names, cache->entries, indexing->storage, entry.name) != kNoStream) return false;
  if (!NameRoom(&cache->names, cache->entries)) {
    indexing->failed = true;
    return true;
  }
  AddName(&cache->names, cache->entries, indexing->storage, number);
  return false;
}

// The name index of the children of the block's storage, built by one walk of
// their tree on the first search there; its first entry of a name is the
// walk's first match, so it gives what the search gives. Null where the
// search walks instead: the document's cache is not loaded (the walk loads
// it), the block's child link is not its entry's, or memory ran out.
const NameIndex *ChildrenIndex(void *handle, const OrxStream *block, uint32_t first) {
  DirectoryCache *cache = HeaderCache(block->header);
  const uint32_t storage = block->entryIndex;
  if (!cache || !cache->loaded || storage >= cache->entryCount || cache->entries[storage].child != first) {
    return nullptr;
  }
  if (!cache->indexed && !(cache->indexed = static_cast<uint8_t *>(orxPtrGlobalAlloc(cache->entryCount)))) {
    return nullptr;
  }
  if (!cache->indexed[storage]) {
    Indexing indexing{cache, storage, false};
    const WalkOutcome walk = WalkChildren(handle, first, LinkFrom(storage, kLinkChild), VisitForIndex, &indexing);
    // A walk cut short by memory has not met every child: no index.
    if (indexing.failed || walk.exhausted) return nullptr;
    cache->indexed[storage] = 1;
  }
  return &cache->names;
}

}  // namespace

bool FindEntry(void *handle, const char *name, uint32_t *current, DirectoryEntry *record, int32_t type) {
  OrxStream *block = LockBlock(handle);
  std::memset(record, 0, sizeof *record);
  if (!block) return false;
  const char *wanted = name ? name : "";
  // Only the root search matches on the type too; it runs once a document.
  if (type != kTypeRoot) {
    if (const NameIndex *names = ChildrenIndex(handle, block, *current)) {
      const DirectoryEntry *entries = HeaderCache(block->header)->entries;
      const uint32_t number = FindName(*names, entries, block->entryIndex, wanted);
      if (number == kNoStream) return false;
      *record = entries[number];
      *current = number;
      return true;
    }
  }
  // The root search starts at entry 0, which no link reaches; every other
  // search starts at the child link of the storage's own entry.
  const uint32_t from = type == kTypeRoot ? kTopLink : LinkFrom(block->entryIndex, kLinkChild);
  Search search{wanted, type, kNoStream, record};
  if (!WalkChildren(handle, *current, from, VisitForSearch, &search).stopped) {
    std::memset(record, 0, sizeof *record);
    return false;
  }
  *current = search.number;
  return true;
}

int32_t LoadEntry(void *handle, const char *name, int32_t type) {
  OrxStream *block = LockBlock(handle);
  uint32_t current = block->childEntry;
  DirectoryEntry record;
  const bool found = FindEntry(handle, name, &current, &record, type);
  if (found) {
    if (block->ownsTables) {
      block->miniStreamStart = record.startSector;
      block->miniStreamSize = record.size;
    }
    block->childEntry = record.child;
    block->entryStart = record.startSector;
    block->entrySize = record.size;
    block->entryIndex = current;
  }
  GlobalUnlock(handle);
  return found ? 0 : 1;
}

// ---------------------------------------------------------------------------
// The directory of a created document

namespace {

constexpr uint32_t kFirstDirectoryRoom = 4;
const uint8_t kZeroEntry[kEntrySize] = {};

// Room for one more record in the directory table. It grows by four records
// while small and doubles later, so that many entries cost linear time.
bool DirectoryRoom(OrxStream *block) {
  DirectoryEntry *table = DirectoryOf(block);
  const uint32_t count = StateOf(block)->entryCount;
  const uint32_t capacity = GlobalSize(orxPtrGlobalHandle(table)) / sizeof(DirectoryEntry);
  if (count < capacity) return true;
  const uint64_t grown = capacity < 64 ? uint64_t{capacity} + 4 : uint64_t{capacity} * 2;
  if (grown * sizeof(DirectoryEntry) > UINT32_MAX) return false;
  void *larger = orxPtrGlobalReAlloc(table, static_cast<uint32_t>(grown * sizeof(DirectoryEntry)), GMEM_ORX);
  if (!larger) return false;
  SetCellTable(block->directoryCell, larger);
  return true;
}

// Names often come in ascending order. A name above the largest one of the
// tree would be passed right at every level down to it, so it is linked
// there at once: 1 linked, 0 not above it, -1 the same name.
int LinkAtSpineEnd(OrxStream *parent, uint32_t index, EntryLink *link) {
  DirectoryEntry *table = DirectoryOf(parent);
  WriterState *state = StateOf(parent);
  const uint32_t holder = parent->entryIndex;
  if (state->spineParent != holder || state->spineEnd >= state->entryCount || table[holder].child == kNoStream) {
    return 0;
  }
  const uint32_t end = state->spineEnd;
  const int order = CompareEntries(table[index], table[end]);
  if (order <= 0) return order == 0 ? -1 : 0;
  table[end].rightSibling = index;
  if (link) *link = {end, &table[end].rightSibling};
  state->spineEnd = index;
  return 1;
}

// Links the entry where a descent from the tree's top in the house order
// ends. False for the same name, or a tree that leads out of the table.
bool LinkByDescent(OrxStream *parent, uint32_t index, EntryLink *link) {
  DirectoryEntry *table = DirectoryOf(parent);
  const uint32_t count = StateOf(parent)->entryCount;
  uint32_t holder = parent->entryIndex;
  uint32_t *slot = &table[holder].child;
  // Every step goes one level down a tree of at most `count` entries.
  for (uint32_t steps = 0; *slot != kNoStream; ++steps) {
    const uint32_t other = *slot;
    if (other >= count || steps >= count) return false;
    const int order = CompareEntries(table[index], table[other]);
    if (order == 0) return false;
    holder = other;
    slot = order < 0 ? &table[other].leftSibling : &table[other].rightSibling;
  }
  *slot = index;
  if (link) *link = {holder, slot};
  return true;
}

// The largest entry of the parent's tree, at the end of its right spine.
void RememberSpineEnd(OrxStream *parent) {
  const DirectoryEntry *table = DirectoryOf(parent);
  WriterState *state = StateOf(parent);
  const uint32_t count = state->entryCount;
  uint32_t end = table[parent->entryIndex].child;
  for (uint32_t steps = 0; table[end].rightSibling < count && steps < count; ++steps) end = table[end].rightSibling;
  state->spineParent = parent->entryIndex;
  state->spineEnd = end;
}

// Links a new entry below `parent` (its own entry's child tree) in the house
// order. False, linking nothing, when a sibling has exactly the same name.
bool LinkEntry(OrxStream *parent, uint32_t index, EntryLink *link) {
  const int atEnd = LinkAtSpineEnd(parent, index, link);
  if (atEnd != 0) return atEnd > 0;
  if (!LinkByDescent(parent, index, link)) return false;
  RememberSpineEnd(parent);
  return true;
}

}  // namespace

void StartDirectory(OrxStream *root, const char *name) {
  FillEntry(&DirectoryOf(root)[0], name, kTypeRoot);
  StateOf(root)->entryCount = 1;
}

uint32_t AddEntry(OrxStream *parent, const char *name, uint8_t type, EntryLink *link) {
  if (HasTwin(StateOf(parent)->names, DirectoryOf(parent), parent->entryIndex, name)) return kNoStream;
  if (!DirectoryRoom(parent) || !NameRoom(&StateOf(parent)->names, DirectoryOf(parent))) return kNoStream;
  WriterState *state = StateOf(parent);
  const uint32_t index = state->entryCount;
  DirectoryEntry *table = DirectoryOf(parent);
  FillEntry(&table[index], name, type);
  // The count includes the new entry while it is linked, so that the tree
  // walk may visit it; it is taken back when the link is refused.
  state->entryCount = index + 1;
  if (!LinkEntry(parent, index, link)) {
    std::memset(&table[index], 0, sizeof table[index]);
    state->entryCount = index;
    return kNoStream;
  }
  AddName(&state->names, table, parent->entryIndex, index);
  return index;
}

void RemoveLastEntry(OrxStream *parent, const EntryLink &link) {
  WriterState *state = StateOf(parent);
  DirectoryEntry *table = DirectoryOf(parent);
  const uint32_t last = state->entryCount - 1;
  TakeBackName(&state->names, table, parent->entryIndex, last);
  *link.slot = kNoStream;
  state->entryCount -= 1;
  state->spineParent = kNoStream;
  std::memset(&table[state->entryCount], 0, sizeof(DirectoryEntry));
}

bool WriteDirectory(OrxStream *root) {
  void *file = root->fileStream;
  CompoundHeader *header = HeaderOf(root);
  const uint32_t count = StateOf(root)->entryCount;
  uint32_t last = kNoStream;
  for (uint32_t group = 0; group < count; group += kEntriesPerDirectorySector) {
    uint32_t sector;
    if (!CurrentSector(file, &sector)) return false;
    for (uint32_t k = group; k < group + kEntriesPerDirectorySector; ++k) {
      if (k < count) {
        DirectoryEntry entry = DirectoryOf(root)[k];
        PrepareForDisk(&entry);
        if (orxWriteStruct(file, kEntryWriteFormat, &entry, 1) != 1) return false;
      } else if (orxWrite(file, kZeroEntry, kEntrySize) != static_cast<int32_t>(kEntrySize)) {
        return false;
      }
    }
    if (!LinkNewSector(root, &header->firstDirectorySector, &last, sector)) return false;
  }
  return true;
}

void *NewDirectoryTable() { return orxPtrGlobalAlloc(kFirstDirectoryRoom * sizeof(DirectoryEntry)); }
