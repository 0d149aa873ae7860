// The MiniFAT: a chain of regular sectors that links the 64-byte mini sectors
// of the mini-stream.
#include "storage/storage.h"

void *ReadMiniFat(void *stream, const uint32_t *fat, uint32_t first, uint32_t count, uint32_t) {
  if (count > UINT32_MAX / kSectorSize) return nullptr;
  uint32_t *table = nullptr;
  if (count && !(table = static_cast<uint32_t *>(orxPtrGlobalAlloc(count * kSectorSize)))) {
    return nullptr;
  }
  void *cell = NewCell(table);  // a count of 0 gives an empty table
  if (!cell) {
    orxPtrGlobalFree(table);
    return nullptr;
  }
  const uint32_t fatEntries = TableEntries(fat);
  // A chain that comes back to a sector would load that sector twice as
  // MiniFAT: the open fails instead.
  const uint32_t span = ChainSpan(first, fat, fatEntries, count);
  uint32_t sector = first;
  for (uint32_t i = 0; i < count; ++i) {
    int32_t position;
    if (i >= span || !SectorOffset(sector, 0, &position) ||
        ibgp4::streams::seekSource(stream, position, 0) != position ||
        ibgp4::streams::readLongsFromSource(stream, table + i * kEntriesPerTableSector,
                    static_cast<int32_t>(kEntriesPerTableSector)) !=
            static_cast<int32_t>(kEntriesPerTableSector)) {
      FreeCell(cell);
      return nullptr;
    }
    sector = fat[sector];
  }
  return cell;
}
