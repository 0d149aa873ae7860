// The directory: 128-byte entries in a chain of sectors, linked into one
// sibling tree per storage. Entries are searched by name in pre-order.
//
// The whole directory chain is read once per document, on its first search,
// into the cache of the document's header block; every later visit of an
// entry costs no file access. A document header without a cache falls back
// to reading each visited entry from the file.
#include "storage/storage.h"

#include <cstring>
#include <vector>

namespace {

// Clears the block's docMode while it reads the file beneath it.
class FileAccess {
 public:
  explicit FileAccess(OrxStream *block) : block_(block), saved_(block->docMode) { block->docMode = 0; }
  ~FileAccess() { block_->docMode = saved_; }
  FileAccess(const FileAccess &) = delete;
  FileAccess &operator=(const FileAccess &) = delete;

 private:
  OrxStream *block_;
  uint32_t saved_;
};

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
  {
    FileAccess access(block);
    uint8_t raw[kSectorSize];
    for (uint32_t sector = header->firstDirectorySector;
         sector < entries && !(seen[sector / 8] & (1u << (sector % 8))); sector = fat[sector]) {
      seen[sector / 8] |= static_cast<uint8_t>(1u << (sector % 8));
      int32_t position;
      if (!SectorOffset(sector, 0, &position) || orxSeek(handle, position, 0) != position) break;
      const int32_t got = orxRead(handle, raw, kSectorSize);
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
  if (count) {
    records = static_cast<DirectoryEntry *>(orxPtrGlobalAlloc(count * sizeof(DirectoryEntry)));
    readable = static_cast<uint8_t *>(orxPtrGlobalAlloc(count));
    if (!records || !readable) {
      orxPtrGlobalFree(records);
      orxPtrGlobalFree(readable);
      return false;
    }
  }
  const bool bigEndian = static_cast<int16_t>(block->intFormat) == 1;
  for (uint32_t k = 0; k < count; ++k) {
    const uint32_t offset = (k % kEntriesPerDirectorySector) * kEntrySize;
    if (lengths[k / kEntriesPerDirectorySector] < offset + kEntryReadBytes) continue;
    DecodeEntry(&data[k / kEntriesPerDirectorySector * kSectorSize + offset], bigEndian, &records[k]);
    readable[k] = 1;
  }
  cache->entries = records;
  cache->readable = readable;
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

}  // namespace

void NarrowName(char name[64], uint16_t nameLength) {
  const uint32_t length = nameLength < kMaxNameLength ? nameLength : kMaxNameLength;
  const uint32_t kept = (length + 1) / 2;
  for (uint32_t i = 0; i < kept; ++i) name[i] = name[2 * i];
  std::memset(name + kept, 0, kMaxNameLength - kept);
}

bool ReadEntry(void *handle, uint32_t number, DirectoryEntry *record) {
  std::memset(record, 0, sizeof *record);
  OrxStream *block = LockBlock(handle);
  if (!block || !block->header) return false;
  if (DirectoryCache *cache = LoadedCache(handle, block)) {
    if (number >= cache->entryCount || !cache->readable[number]) return false;
    *record = cache->entries[number];
    return true;
  }
  // No cache: walk the directory chain to the entry's sector and read it.
  const CompoundHeader *header = static_cast<const CompoundHeader *>(block->header);
  const uint32_t *fat = static_cast<const uint32_t *>(CellTable(block->fatCell));
  const uint32_t entries = TableEntries(fat);
  const uint32_t sector = WalkChain(nullptr, header->firstDirectorySector,
                                    number / kEntriesPerDirectorySector, fat, entries);
  int32_t position;
  if (sector >= entries ||
      !SectorOffset(sector, number % kEntriesPerDirectorySector * kEntrySize, &position)) {
    return false;
  }
  FileAccess access(block);
  if (orxSeek(handle, position, 0) != position ||
      orxReadStruct(handle, kEntryReadFormat, record, 1) != 1 ||
      orxSeek(handle, 0, 1) != position + static_cast<int32_t>(kEntryReadBytes)) {
    std::memset(record, 0, sizeof *record);
    return false;
  }
  NarrowName(record->name, record->nameLength);
  return true;
}

uint32_t DirectoryCapacity(void *handle) {
  OrxStream *block = LockBlock(handle);
  if (!block || !block->header) return 0;
  if (DirectoryCache *cache = LoadedCache(handle, block)) return cache->entryCount;
  const uint64_t capacity =
      uint64_t{TableEntries(CellTable(block->fatCell))} * kEntriesPerDirectorySector;
  return capacity > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(capacity);
}

namespace {

bool Matches(const DirectoryEntry &entry, const char *name, int32_t type) {
  return (type == kTypeRoot && entry.type == kTypeRoot) || stricmp(entry.name, name) == 0;
}

}  // namespace

bool FindEntry(void *handle, const char *name, uint32_t *current, DirectoryEntry *record,
               int32_t type, uint32_t) {
  if (!name) name = "";
  OrxStream *block = LockBlock(handle);
  auto found = [&](uint32_t number, const DirectoryEntry &entry) {
    if (!Matches(entry, name, type)) return false;
    if (&entry != record) *record = entry;
    *current = number;
    return true;
  };
  bool hit;
  DirectoryCache *cache = block && block->header ? LoadedCache(handle, block) : nullptr;
  if (cache) {
    // The cached directory: no file access or copy per visit.
    hit = WalkSiblings(
        *current, cache->entryCount,
        [&](uint32_t number) -> const DirectoryEntry * {
          if (number >= cache->entryCount || !cache->readable[number] ||
              cache->entries[number].nameLength > kMaxNameLength)
            return nullptr;
          return &cache->entries[number];
        },
        found);
  } else {
    hit = WalkSiblings(
        *current, DirectoryCapacity(handle),
        [&](uint32_t number) -> const DirectoryEntry * {
          if (!ReadEntry(handle, number, record) || record->nameLength > kMaxNameLength) return nullptr;
          return record;
        },
        found);
  }
  if (!hit) std::memset(record, 0, sizeof *record);
  return hit;
}

int32_t LoadEntry(void *handle, const char *name, int32_t type, uint32_t sectorSize) {
  OrxStream *block = LockBlock(handle);
  block->docMode = 0;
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
  }
  block->docMode = 1;
  GlobalUnlock(handle);
  return found ? 0 : 1;
}
