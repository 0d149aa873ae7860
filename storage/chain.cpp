// Sector chains in the FAT and MiniFAT: the cursor that walks them, the
// check for sectors that come back, and the exported chain calls.
#include "storage.h"

SectorTable TableOf(const uint32_t *table) { return {table, TableEntries(table)}; }

bool AdvanceChain(ChainCursor *cursor, uint32_t start, uint32_t index, SectorTable table) {
  if (!cursor->valid || cursor->start != start || cursor->index > index) {
    if (!table.Holds(start)) {
      cursor->valid = 0;
      return false;
    }
    *cursor = {1, start, 0, start};
  }
  while (cursor->index < index) {
    const uint32_t next = table.entries[cursor->sector];
    if (!table.Holds(next)) return false;
    cursor->sector = next;
    ++cursor->index;
  }
  return true;
}

uint32_t WalkChain(ChainCursor *cursor, uint32_t start, uint32_t index, SectorTable table) {
  if (index >= table.count) return kEndOfChain;
  ChainCursor own{};
  ChainCursor *at = cursor ? cursor : &own;
  if (AdvanceChain(at, start, index, table)) return at->sector;
  return at->valid ? table.entries[at->sector] : start;
}

uint32_t ChainSpan(uint32_t start, SectorTable table, uint32_t wanted) {
  const uint32_t entries = table.count;
  if (!table.Holds(start) || wanted == 0) return 0;
  if (wanted > entries) wanted = entries;
  // Brent's cycle detection: the tortoise waits at the hare's position at
  // every power of two, so the walk needs no memory. If a sector comes back
  // at index r (< wanted), the hare meets the tortoise before it has made
  // 3 * r + 2 steps; a walk of 3 * wanted + 2 steps without a meeting shows
  // that the first `wanted` sectors are distinct.
  const uint32_t *next = table.entries;
  const uint64_t bound = uint64_t{wanted} * 3 + 2;
  uint64_t power = 1;
  uint64_t lambda = 1;
  uint64_t length = 1;  // sectors known to be distinct and inside the table
  uint32_t tortoise = start;
  uint32_t hare = next[start];
  while (hare < entries && hare != tortoise) {
    if (length >= bound) return wanted;
    if (power == lambda) {
      tortoise = hare;
      power *= 2;
      lambda = 0;
    }
    hare = next[hare];
    ++lambda;
    ++length;
  }
  if (hare >= entries) return length < wanted ? static_cast<uint32_t>(length) : wanted;
  // A cycle of lambda sectors; mu sectors lead into it. Sectors 0 to
  // mu + lambda - 1 are distinct, the one after them is a revisit.
  tortoise = start;
  hare = start;
  for (uint64_t i = 0; i < lambda; ++i) hare = next[hare];
  uint64_t mu = 0;
  while (tortoise != hare) {
    tortoise = next[tortoise];
    hare = next[hare];
    ++mu;
  }
  const uint64_t distinct = mu + lambda;
  return distinct < wanted ? static_cast<uint32_t>(distinct) : wanted;
}

uint32_t ChainEnd(uint32_t start, SectorTable table) {
  const uint32_t span = ChainSpan(start, table, table.count);
  if (span == 0) return start;
  return WalkChain(nullptr, start, span - 1, table);
}

bool SectorOffset(uint32_t sector, uint32_t offset, int32_t *position) {
  const uint64_t value = (uint64_t{sector} + 1) * kSectorSize + offset;
  if (value > INT32_MAX) return false;
  *position = static_cast<int32_t>(value);
  return true;
}

extern "C" uint32_t orxGetSect(uint32_t start, uint32_t offset, uint32_t unit, const uint32_t *table) {
  if (unit == 0) return kEndOfChain;
  const SectorTable chains = TableOf(table);
  const uint32_t index = offset / unit;
  if (index >= chains.count) return kEndOfChain;
  const uint32_t span = ChainSpan(start, chains, index + 1);
  if (span > index) return WalkChain(nullptr, start, index, chains);
  if (span == 0) return start;
  // The chain is shorter: the value that ends it, or end of chain where it
  // comes back to a sector it has visited.
  const uint32_t next = table[WalkChain(nullptr, start, span - 1, chains)];
  return next >= chains.count ? next : kEndOfChain;
}

extern "C" uint32_t orxGetEndSect(uint32_t start, const uint32_t *table) { return ChainEnd(start, TableOf(table)); }
