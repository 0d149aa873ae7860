// Sector chains in the FAT and MiniFAT. A chain ends at the first value that
// names no sector of its table; a chain that comes back to a sector it has
// already visited is damaged from that sector on. Every walk is bounded by
// the table it runs in: a chain can hold no more distinct sectors than the
// table has entries.
#include "storage/storage.h"

#include <cstdint>

uint32_t ChainSpan(uint32_t start, const uint32_t *table, uint32_t entries, uint32_t wanted) {
  if (!table || start >= entries || wanted == 0) return 0;
  if (wanted > entries) wanted = entries;
  // Brent's cycle detection: the tortoise waits at the hare's position at
  // every power of two, so the walk needs no memory. If a sector comes back
  // at index r (< wanted), the hare meets the tortoise before it has made
  // 3 * r + 2 steps; a walk of 3 * wanted + 2 steps without a meeting shows
  // that the first `wanted` sectors are distinct.
  const uint64_t bound = uint64_t{wanted} * 3 + 2;
  uint64_t power = 1;
  uint64_t lambda = 1;
  uint64_t length = 1;  // sectors known to be distinct and inside the table
  uint32_t tortoise = start;
  uint32_t hare = table[start];
  while (hare < entries && hare != tortoise) {
    if (length >= bound) return wanted;
    if (power == lambda) {
      tortoise = hare;
      power *= 2;
      lambda = 0;
    }
    hare = table[hare];
    ++lambda;
    ++length;
  }
  if (hare >= entries) return length < wanted ? static_cast<uint32_t>(length) : wanted;
  // A cycle of lambda sectors; mu sectors lead into it. Sectors 0 to
  // mu + lambda - 1 are distinct, the one after them is a revisit.
  tortoise = start;
  hare = start;
  for (uint64_t i = 0; i < lambda; ++i) hare = table[hare];
  uint64_t mu = 0;
  while (tortoise != hare) {
    tortoise = table[tortoise];
    hare = table[hare];
    ++mu;
  }
  const uint64_t distinct = mu + lambda;
  return distinct < wanted ? static_cast<uint32_t>(distinct) : wanted;
}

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
  const uint32_t span = ChainSpan(start, table, entries, entries);
  if (span == 0) return start;
  return WalkChain(nullptr, start, span - 1, table, entries);
}

bool SectorOffset(uint32_t sector, uint32_t offset, int32_t *position) {
  const uint64_t value = (uint64_t{sector} + 1) * kSectorSize + offset;
  if (value > INT32_MAX) return false;
  *position = static_cast<int32_t>(value);
  return true;
}

extern "C" uint32_t orxGetSect(uint32_t start, uint32_t offset, uint32_t unit, const uint32_t *table) {
  if (unit == 0) return kEndOfChain;
  const uint32_t entries = TableEntries(table);
  const uint32_t index = offset / unit;
  if (index >= entries || !table) return kEndOfChain;
  const uint32_t span = ChainSpan(start, table, entries, index + 1);
  if (span > index) return WalkChain(nullptr, start, index, table, entries);
  if (span == 0) return start;
  // The chain is shorter: the value that ends it, or end of chain where it
  // comes back to a sector it has visited.
  const uint32_t next = table[WalkChain(nullptr, start, span - 1, table, entries)];
  return next >= entries ? next : kEndOfChain;
}

extern "C" uint32_t orxGetEndSect(uint32_t start, const uint32_t *table) {
  return ChainEnd(start, table, TableEntries(table));
}
