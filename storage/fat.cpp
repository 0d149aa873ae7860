// The FAT and the DIFAT: the list of FAT sectors (the header's slots, then
// the DIFAT sectors) and the table itself, read while a root storage is
// opened; the table grown as a created document's sectors are appended; and
// both written at the commit.
#include "storage.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <vector>

using orxio::readLongsFromSource;
using orxio::seekSource;

namespace {

bool SeekSector(void *stream, uint32_t sector) {
  int32_t position;
  return SectorOffset(sector, 0, &position) && seekSource(stream, position, SEEK_SET) == position;
}

bool ReadValues(void *stream, uint32_t *values, uint32_t count) {
  return readLongsFromSource(stream, values, static_cast<int32_t>(count)) == static_cast<int32_t>(count);
}

}  // namespace

void *ReadDifat(void *stream, const CompoundHeader *header) {
  const uint32_t count = header->fatSectorCount;
  if (count == 0 || count > UINT32_MAX / kSectorSize) return nullptr;
  uint32_t *list = static_cast<uint32_t *>(orxPtrGlobalAlloc(count * sizeof(uint32_t)));
  void *cell = list ? NewCell(list) : nullptr;
  if (!cell) {
    orxPtrGlobalFree(list);
    return nullptr;
  }
  uint32_t filled = count < kHeaderDifatSlots ? count : kHeaderDifatSlots;
  bool ok = ReadValues(stream, list, filled);
  // Every DIFAT sector adds at least one number while some are missing, so the
  // loop ends even when the DIFAT chain runs in a circle; a DIFAT sector met a
  // second time would name the same FAT sectors again, and fails the load.
  // The list of visited sectors is a C++ container: when it cannot grow the
  // load fails, and no exception leaves the library.
  uint32_t sector = header->firstDifatSector;
  try {
    std::vector<uint32_t> visited;
    for (uint32_t i = 0; ok && i < header->difatSectorCount && filled < count; ++i) {
      const uint32_t missing = count - filled;
      const uint32_t take = missing < kDifatSlotsPerSector ? missing : kDifatSlotsPerSector;
      visited.push_back(sector);
      ok = SeekSector(stream, sector) && ReadValues(stream, list + filled, take) && ReadValues(stream, &sector, 1);
      if (ok) filled += take;
    }
    std::sort(visited.begin(), visited.end());
    ok = ok && std::adjacent_find(visited.begin(), visited.end()) == visited.end();
  } catch (const std::bad_alloc &) {
    ok = false;
  }
  // A DIFAT that does not name every FAT sector leaves the FAT incomplete.
  if (!ok || filled < count) {
    FreeCell(cell);
    return nullptr;
  }
  return cell;
}

void *ReadFat(void *stream, const uint32_t *list, uint32_t count) {
  if (count == 0 || count > UINT32_MAX / kSectorSize) return nullptr;
  uint32_t *table = static_cast<uint32_t *>(orxPtrGlobalAlloc(count * kSectorSize));
  void *cell = table ? NewCell(table) : nullptr;
  if (!cell) {
    orxPtrGlobalFree(table);
    return nullptr;
  }
  for (uint32_t i = 0; i < count; ++i) {
    if (!SeekSector(stream, list[i]) || !ReadValues(stream, table + i * kEntriesPerTableSector, kEntriesPerTableSector)) {
      FreeCell(cell);
      return nullptr;
    }
  }
  return cell;
}

int32_t GrowTableFor(void *cell, uint32_t *sectorCount, uint32_t index) {
  while (uint64_t{index} >= uint64_t{*sectorCount} * kEntriesPerTableSector) {
    uint32_t *table = static_cast<uint32_t *>(CellTable(cell));
    const uint64_t entries = TableEntries(table);
    const uint64_t needed = (uint64_t{*sectorCount} + 1) * kEntriesPerTableSector;
    if (needed > entries) {
      // The allocation doubles, so that a table of n sectors costs linear
      // copying; the entries past the sector count stay free.
      uint64_t grown = entries * 2 > needed ? entries * 2 : needed;
      if (grown * sizeof(uint32_t) > UINT32_MAX) grown = needed;
      if (grown * sizeof(uint32_t) > UINT32_MAX) return 0;
      uint32_t *larger = static_cast<uint32_t *>(
          orxPtrGlobalReAlloc(table, static_cast<uint32_t>(grown * sizeof(uint32_t)), GMEM_ORX));
      if (!larger) return 0;
      std::memset(larger + entries, 0xFF, static_cast<size_t>((grown - entries) * sizeof(uint32_t)));
      SetCellTable(cell, larger);
    }
    *sectorCount += 1;
  }
  return 1;
}

int32_t SetTableEntry(void *cell, uint32_t *sectorCount, uint32_t index, uint32_t value) {
  if (!GrowTableFor(cell, sectorCount, index)) return 0;
  static_cast<uint32_t *>(CellTable(cell))[index] = value;
  return 1;
}

int32_t SetFat(OrxStream *block, uint32_t index, uint32_t value) {
  return SetTableEntry(block->fatCell, &HeaderOf(block)->fatSectorCount, index, value);
}

bool GrowFat(OrxStream *block, uint32_t index) {
  return GrowTableFor(block->fatCell, &HeaderOf(block)->fatSectorCount, index) != 0;
}

bool CurrentSector(void *stream, uint32_t *sector) {
  const int32_t position = orxSeek(stream, 0, SEEK_CUR);
  if (position < static_cast<int32_t>(kHeaderSize)) return false;
  *sector = static_cast<uint32_t>(position) / kSectorSize - 1;
  return true;
}

bool LinkNewSector(OrxStream *block, uint32_t *first, uint32_t *last, uint32_t sector) {
  if (*first == kFreeSect) {
    *first = sector;
  } else if (!SetFat(block, *last, sector)) {
    return false;
  }
  if (!SetFat(block, sector, kEndOfChain)) return false;
  *last = sector;
  return true;
}

bool WriteLongs(void *stream, const uint32_t *values, uint32_t count) {
  return orxWriteLong(stream, values, static_cast<int32_t>(count)) == static_cast<int32_t>(count);
}

namespace {

constexpr uint32_t kMaxCommitted = kHeaderDifatSlots;

// The counts a FAT of t sectors needs, before the FAT's own sectors are
// known to be covered: n = t + t / 128 + 1 FAT sectors and k DIFAT sectors.
void FirstCounts(uint32_t t, uint32_t *n, uint32_t *k) {
  *n = t + t / kEntriesPerTableSector + 1;
  *k = 0;
  if (*n > kMaxCommitted) {
    *k = (*n - kHeaderDifatSlots) / kDifatSlotsPerSector + 1;
    *n = *n + 1 + *k / kEntriesPerTableSector;
    const uint32_t again = (*n - kHeaderDifatSlots) / kDifatSlotsPerSector + 1;
    if (again > *k) *k = again;
  }
}

// From about 8000 FAT sectors on, the first counts fall short of the sectors
// the table must then describe; they are raised until the FAT covers every
// sector up to the last DIFAT sector and the DIFAT lists every FAT sector.
// Smaller documents keep the first counts.
bool CoverEverySector(uint32_t first, uint32_t t, uint32_t *n, uint32_t *k) {
  for (;;) {
    const uint64_t total = uint64_t{first} + *n + (*n > kMaxCommitted ? *k : 0);
    uint64_t needed = (total + kEntriesPerTableSector - 1) / kEntriesPerTableSector;
    if (needed < t) needed = t;
    const uint32_t difatNeeded =
        *n > kMaxCommitted ? (*n - kHeaderDifatSlots + kDifatSlotsPerSector - 1) / kDifatSlotsPerSector : 0;
    if (needed <= *n && difatNeeded <= *k) return true;
    if (needed > UINT32_MAX / kSectorSize) return false;
    if (needed > *n) *n = static_cast<uint32_t>(needed);
    if (difatNeeded > *k) *k = difatNeeded;
  }
}

}  // namespace

bool PlanFat(OrxStream *root, FatLayout *layout) {
  const uint32_t t = HeaderOf(root)->fatSectorCount;
  uint32_t n, k;
  FirstCounts(t, &n, &k);
  uint32_t first;
  if (!CurrentSector(root->fileStream, &first) || !CoverEverySector(first, t, &n, &k)) return false;
  // Readers expect exactly as many DIFAT sectors as the header's FAT sector
  // count needs. Where n - 109 is a multiple of 127, the count above has one
  // DIFAT sector too many; it is left out.
  if (n > kMaxCommitted) k = (n - kHeaderDifatSlots + kDifatSlotsPerSector - 1) / kDifatSlotsPerSector;
  *layout = {first, n, k, nullptr};
  return true;
}

bool MarkFatSectors(OrxStream *root, FatLayout *layout) {
  const uint64_t listEntries = kHeaderDifatSlots + uint64_t{kEntriesPerTableSector} * layout->difatSectors;
  if (listEntries * sizeof(uint32_t) > UINT32_MAX) return false;
  uint32_t *list = static_cast<uint32_t *>(orxPtrGlobalAlloc(static_cast<uint32_t>(listEntries * sizeof(uint32_t))));
  if (list && !(root->difatCell = NewCell(list))) {
    orxPtrGlobalFree(list);
    list = nullptr;
  }
  if (!list) return false;
  std::memset(list, 0xFF, static_cast<size_t>(listEntries * sizeof(uint32_t)));
  layout->list = list;
  uint32_t f = layout->first;
  for (uint32_t j = 0; j < layout->sectors; ++j, ++f) {
    list[j] = f;
    if (!SetFat(root, f, kFatSect)) return false;
  }
  if (layout->sectors > kMaxCommitted) {
    for (uint32_t j = 0; j < layout->difatSectors; ++j, ++f) {
      if (!SetFat(root, f, kDifSect)) return false;
    }
  }
  // The table cannot have outgrown the sectors counted for it.
  return HeaderOf(root)->fatSectorCount <= layout->sectors;
}

bool WriteFat(OrxStream *root, const FatLayout &layout) {
  void *file = root->fileStream;
  const uint32_t count = HeaderOf(root)->fatSectorCount;
  const SectorTable fat = FatOf(root);
  for (uint32_t i = 0; i < count; ++i) {
    if (!WriteLongs(file, fat.entries + i * kEntriesPerTableSector, kEntriesPerTableSector)) return false;
  }
  uint8_t spare[kSectorSize];
  std::memset(spare, 0xFF, sizeof spare);
  for (uint32_t i = count; i < layout.sectors; ++i) {
    if (orxWriteChar(file, spare, kSectorSize) != static_cast<int32_t>(kSectorSize)) return false;
  }
  return true;
}

bool WriteDifat(OrxStream *root, const FatLayout &layout) {
  void *file = root->fileStream;
  CompoundHeader *header = HeaderOf(root);
  uint32_t previous = 0;
  for (uint32_t j = 0; j < layout.difatSectors; ++j) {
    // Each DIFAT sector after the first completes the one before it with
    // its own number.
    if (j > 0) {
      const uint32_t next = previous + 1;
      if (!WriteLongs(file, &next, 1)) return false;
    }
    uint32_t sector;
    if (!CurrentSector(file, &sector)) return false;
    if (j == 0) {
      header->firstDifatSector = sector;
      header->difatSectorCount = layout.difatSectors;
    }
    if (!WriteLongs(file, layout.list + kHeaderDifatSlots + kDifatSlotsPerSector * j, kDifatSlotsPerSector)) {
      return false;
    }
    previous = sector;
  }
  const uint32_t endOfDifat = kFreeSect;
  return layout.difatSectors == 0 || WriteLongs(file, &endOfDifat, 1);
}
