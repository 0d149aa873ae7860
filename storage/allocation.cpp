// The FAT: the list of its sectors (the header's slots, then the DIFAT
// sectors) and the table itself, read while a root storage is opened.
#include "storage/storage.h"

#include <algorithm>
#include <vector>

namespace {

bool SeekSector(void *stream, uint32_t sector) {
  int32_t position;
  return SectorOffset(sector, 0, &position) && ibgp4::streams::seekSource(stream, position, 0) == position;
}

int32_t ReadValues(void *stream, uint32_t *values, uint32_t count) {
  return ibgp4::streams::readLongsFromSource(stream, values, static_cast<int32_t>(count));
}

}  // namespace

void *ReadDifat(void *stream, const CompoundHeader *header, uint32_t) {
  const uint32_t count = header->fatSectorCount;
  if (count == 0 || count > UINT32_MAX / kSectorSize) return nullptr;
  uint32_t *list = static_cast<uint32_t *>(orxPtrGlobalAlloc(count * sizeof(uint32_t)));
  void *cell = list ? NewCell(list) : nullptr;
  if (!cell) {
    orxPtrGlobalFree(list);
    return nullptr;
  }
  uint32_t filled = count < kHeaderDifatSlots ? count : kHeaderDifatSlots;
  bool ok = ReadValues(stream, list, filled) == static_cast<int32_t>(filled);
  // Every DIFAT sector adds at least one number while some are missing, so the
  // loop ends even when the DIFAT chain runs in a circle; a DIFAT sector met a
  // second time would name the same FAT sectors again, and fails the load.
  uint32_t sector = header->firstDifatSector;
  std::vector<uint32_t> visited;
  for (uint32_t i = 0; ok && i < header->difatSectorCount && filled < count; ++i) {
    const uint32_t missing = count - filled;
    const uint32_t take = missing < kDifatSlotsPerSector ? missing : kDifatSlotsPerSector;
    visited.push_back(sector);
    ok = SeekSector(stream, sector) &&
         ReadValues(stream, list + filled, take) == static_cast<int32_t>(take) &&
         ReadValues(stream, &sector, 1) == 1;
    if (ok) filled += take;
  }
  std::sort(visited.begin(), visited.end());
  ok = ok && std::adjacent_find(visited.begin(), visited.end()) == visited.end();
  // A DIFAT that does not name every FAT sector leaves the FAT incomplete.
  if (!ok || filled < count) {
    FreeCell(cell);
    return nullptr;
  }
  return cell;
}

void *ReadFat(void *stream, const uint32_t *list, uint32_t count, uint32_t) {
  if (count == 0 || count > UINT32_MAX / kSectorSize) return nullptr;
  uint32_t *table = static_cast<uint32_t *>(orxPtrGlobalAlloc(count * kSectorSize));
  void *cell = table ? NewCell(table) : nullptr;
  if (!cell) {
    orxPtrGlobalFree(table);
    return nullptr;
  }
  for (uint32_t i = 0; i < count; ++i) {
    if (!SeekSector(stream, list[i]) ||
        ReadValues(stream, table + i * kEntriesPerTableSector, kEntriesPerTableSector) !=
            static_cast<int32_t>(kEntriesPerTableSector)) {
      FreeCell(cell);
      return nullptr;
    }
  }
  return cell;
}
