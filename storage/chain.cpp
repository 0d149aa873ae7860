// Sector chains in the FAT and MiniFAT. Every walk is bounded by the table it
// runs in: a chain can hold no more sectors than the table has entries, so a
// walk that gets further has met a cycle.
#include "storage/storage.h"

#include <cstdint>

uint32_t WalkChain(ChainCursor *cursor, uint32_t start, uint32_t index, const uint32_t *table,
                   uint32_t entries) {
  if (index >= entries || !table) return kEndOfChain;
  uint32_t sector = start;
  uint32_t at = 0;
  if (cursor && cursor->valid && cursor->start == start && cursor->index <= index) {
    sector = cursor->sector;
    at = cursor->index;
  }
  while (at < index) {
    if (sector >= entries) return sector;
    sector = table[sector];
    ++at;
  }
  if (cursor && sector < entries) {
    cursor->valid = 1;
    cursor->start = start;
    cursor->index = index;
    cursor->sector = sector;
  }
  return sector;
}

uint32_t ChainEnd(uint32_t start, const uint32_t *table, uint32_t entries) {
  if (!table || start >= entries) return start;
  uint32_t sector = start;
  for (uint32_t steps = 0; steps < entries; ++steps) {
    const uint32_t next = table[sector];
    if (next >= entries) break;
    sector = next;
  }
  return sector;
}

bool SectorOffset(uint32_t sector, uint32_t offset, int32_t *position) {
  const uint64_t value = (uint64_t{sector} + 1) * kSectorSize + offset;
  if (value > INT32_MAX) return false;
  *position = static_cast<int32_t>(value);
  return true;
}

extern "C" uint32_t orxGetSect(uint32_t start, uint32_t offset, uint32_t unit, const uint32_t *table) {
  if (unit == 0) return kEndOfChain;
  return WalkChain(nullptr, start, offset / unit, table, TableEntries(table));
}

extern "C" uint32_t orxGetEndSect(uint32_t start, const uint32_t *table) {
  return ChainEnd(start, table, TableEntries(table));
}
