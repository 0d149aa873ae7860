// The directory: 128-byte entries in a chain of sectors, linked into one
// sibling tree per storage. Entries are searched by name in pre-order.
//
// The whole directory chain is read once per document, on its first search,
// into the cache of the document's header block, together with the link
// each entry belongs to; every later visit of an entry costs no file access.
// A document header without a cache falls back to reading, for each walk,
// the entries reachable from the root from the file.
#include "storage/storage.h"

#include <cstring>
#include <unordered_map>
#include <vector>

using ibgp4::streams::readSource;
using ibgp4::streams::seekSource;

namespace {

// Decodes a value of `width` bytes in the stream's byte order (intFormat 1:
// most significant byte first), as the record calls would.
uint64_t Decode(const uint8_t *bytes, int width, bool bigEndian) {
  uint64_t value = 0;
  for (int i = 0; i < width; ++i) {
    const int at = bigEndian ? i : width - 1 - i;
    value = value << 8 | bytes[at];
  }
  return value;
}

// One on-disk entry (its first 126 bytes) in memory form.
void DecodeEntry(const uint8_t *raw, bool bigEndian, DirectoryEntry *entry) {
  std::memset(entry, 0, sizeof *entry);
  std::memcpy(entry->name, raw, 64);
  entry->nameLength = static_cast<uint16_t>(Decode(raw + 64, 2, bigEndian));
  entry->type = raw[66];
  entry->colour = raw[67];
  entry->leftSibling = static_cast<uint32_t>(Decode(raw + 68, 4, bigEndian));
  entry->rightSibling = static_cast<uint32_t>(Decode(raw + 72, 4, bigEndian));
  entry->child = static_cast<uint32_t>(Decode(raw + 76, 4, bigEndian));
  std::memcpy(entry->classId, raw + 80, 16);
  entry->stateBits = static_cast<uint32_t>(Decode(raw + 96, 4, bigEndian));
  const uint64_t created = Decode(raw + 100, 8, bigEndian);
  const uint64_t modified = Decode(raw + 108, 8, bigEndian);
  std::memcpy(&entry->creationTime, &created, 8);
  std::memcpy(&entry->modificationTime, &modified, 8);
  entry->startSector = static_cast<uint32_t>(Decode(raw + 116, 4, bigEndian));
  entry->size = static_cast<uint32_t>(Decode(raw + 120, 4, bigEndian));
  entry->sizeHigh[0] = raw[124];
  entry->sizeHigh[1] = raw[125];
  NarrowName(entry->name, entry->nameLength);
}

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

constexpr uint32_t kEntryReadBytes = 126;

// Reads the directory chain into the cache. The chain is followed while it
// names sectors of the FAT that it has not visited before and that lie in
// the file; entries behind a cycle or behind the end of the file are not
// reachable.
bool LoadDirectory(OrxStream *block, void *handle, DirectoryCache *cache) {
  const CompoundHeader *header = static_cast<const CompoundHeader *>(block->header);
  const uint32_t *fat = static_cast<const uint32_t *>(CellTable(block->fatCell));
  const uint32_t entries = TableEntries(fat);
  std::vector<uint8_t> seen((entries + 7) / 8);
  std::vector<uint32_t> sectors;
  std::vector<uint16_t> lengths;  // bytes read of each sector
  std::vector<uint8_t> data;
  if (!ensureOwnWindow(handle)) return false;
  {
    uint8_t raw[kSectorSize];
    for (uint32_t sector = header->firstDirectorySector;
         sector < entries && !(seen[sector / 8] & (1u << (sector % 8))) &&
         sectors.size() < kMaxEntryNumber / kEntriesPerDirectorySector;
         sector = fat[sector]) {
      seen[sector / 8] |= static_cast<uint8_t>(1u << (sector % 8));
      int32_t position;
      if (!SectorOffset(sector, 0, &position) || seekSource(handle, position, 0) != position) break;
      const int32_t got = readSource(handle, raw, kSectorSize);
      if (got < static_cast<int32_t>(kEntryReadBytes)) break;
      sectors.push_back(sector);
      lengths.push_back(static_cast<uint16_t>(got));
      data.insert(data.end(), raw, raw + kSectorSize);
      if (got < static_cast<int32_t>(kSectorSize)) break;
    }
  }
  const uint32_t count = static_cast<uint32_t>(sectors.size()) * kEntriesPerDirectorySector;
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
    if (lengths[k / kEntriesPerDirectorySector] < offset + kEntryReadBytes) continue;
    DecodeEntry(&data[k / kEntriesPerDirectorySector * kSectorSize + offset], bigEndian, &records[k]);
    readable[k] = 1;
  }
  ClaimLinks(
      [&](uint32_t number) -> const DirectoryEntry * {
        return number < count && readable[number] && Usable(records[number]) ? &records[number] : nullptr;
      },
      [&](uint32_t number, uint32_t from) {
        if (holder[number] != kUnclaimed) return false;
        holder[number] = from;
        return true;
      });
  cache->entries = records;
  cache->readable = readable;
  cache->holder = holder;
  cache->entryCount = count;
  cache->loaded = 1;
  return true;
}

DirectoryCache *LoadedCache(void *handle, OrxStream *block) {
  DirectoryCache *cache = HeaderCache(block->header);
  if (!cache) return nullptr;
  if (!cache->loaded && !LoadDirectory(block, handle, cache)) return nullptr;
  return cache;
}

// Sectors of the directory chain up to its end or its first revisited
// sector: no entry lies behind them.
uint32_t DirectorySpan(const OrxStream *block) {
  const CompoundHeader *header = static_cast<const CompoundHeader *>(block->header);
  const uint32_t *fat = static_cast<const uint32_t *>(CellTable(block->fatCell));
  const uint32_t entries = TableEntries(fat);
  return ChainSpan(header->firstDirectorySector, fat, entries, entries);
}

// Reads entry `number` from the file: the directory chain walked to its
// sector (inside its first `span` sectors), one record read there.
bool ReadEntryFromFile(void *handle, OrxStream *block, uint32_t span, uint32_t number,
                       DirectoryEntry *record) {
  std::memset(record, 0, sizeof *record);
  const CompoundHeader *header = static_cast<const CompoundHeader *>(block->header);
  const uint32_t *fat = static_cast<const uint32_t *>(CellTable(block->fatCell));
  const uint32_t entries = TableEntries(fat);
  const uint32_t index = number / kEntriesPerDirectorySector;
  if (index >= span) return false;
  const uint32_t sector = WalkChain(nullptr, header->firstDirectorySector, index, fat, entries);
  int32_t position;
  if (sector >= entries ||
      !SectorOffset(sector, number % kEntriesPerDirectorySector * kEntrySize, &position) ||
      !ensureOwnWindow(handle)) {
    return false;
  }
  if (seekSource(handle, position, 0) != position ||
      ibgp4::streams::readStructFromSource(handle, kEntryReadFormat, record, 1) != 1 ||
      seekSource(handle, 0, 1) != position + static_cast<int32_t>(kEntryReadBytes)) {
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
    const uint32_t span = DirectorySpan(block);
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

void NarrowName(char name[64], uint16_t nameLength) {
  const uint32_t length = nameLength < kMaxNameLength ? nameLength : kMaxNameLength;
  const uint32_t kept = (length + 1) / 2;
  for (uint32_t i = 0; i < kept; ++i) name[i] = name[2 * i];
  std::memset(name + kept, 0, kMaxNameLength - kept);
}

WalkOutcome WalkChildren(void *handle, uint32_t first, uint32_t from, EntryVisit visit, void *context) {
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

}  // namespace

bool FindEntry(void *handle, const char *name, uint32_t *current, DirectoryEntry *record,
               int32_t type, uint32_t) {
  OrxStream *block = LockBlock(handle);
  std::memset(record, 0, sizeof *record);
  if (!block) return false;
  // The root search starts at entry 0, which no link reaches; every other
  // search starts at the child link of the storage's own entry.
  const uint32_t from = type == kTypeRoot ? kTopLink : LinkFrom(block->entryIndex, kLinkChild);
  Search search{name ? name : "", type, kNoStream, record};
  if (!WalkChildren(handle, *current, from, VisitForSearch, &search).stopped) {
    std::memset(record, 0, sizeof *record);
    return false;
  }
  *current = search.number;
  return true;
}

int32_t LoadEntry(void *handle, const char *name, int32_t type, uint32_t sectorSize) {
  OrxStream *block = LockBlock(handle);
  uint32_t current = block->childEntry;
  DirectoryEntry record;
  const bool found = FindEntry(handle, name, &current, &record, type, sectorSize);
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
