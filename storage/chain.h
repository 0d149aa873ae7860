// Sector chains in the FAT and the MiniFAT, walked with one cursor. A chain
// ends at the first value that names no sector of its table; a chain that
// comes back to a sector it has already visited is damaged from that sector
// on. Every walk is bounded by the table it runs in.
#pragma once

#include "format.h"

// A table of sector numbers (the FAT or the MiniFAT) with its size.
struct SectorTable {
  const uint32_t *entries;
  uint32_t count;
  bool Holds(uint32_t sector) const { return sector < count; }
};

// A table from orxPtrGlobalAlloc, sized by its block (empty for null).
SectorTable TableOf(const uint32_t *table);

// One position of one chain: the sector at `index` of the chain that begins
// at `start`. Chains only ever grow at their end, so a cursor stays valid
// while its start sector is unchanged.
struct ChainCursor {
  uint32_t valid;
  uint32_t start;
  uint32_t index;
  uint32_t sector;
};

// The one chain walker. Moves the cursor along the chain that begins at
// `start` to position `index`, one link a step: from where it stands when it
// lies on that chain at or before `index`, otherwise from `start`. It stops
// at `index` or on the chain's last sector, whichever comes first, and stays
// there; true when it stands on `index`. A start outside the table leaves
// the cursor invalid. It does not look for revisited sectors: callers bound
// `index` by ChainSpan or by the table's size.
bool AdvanceChain(ChainCursor *cursor, uint32_t start, uint32_t index, SectorTable table);

// The sector at position `index` of the chain beginning at `start`, through
// the cursor (null: a walk of its own). Returns a value outside the table (a
// special value or the bad sector number met) when the chain ends or leaves
// the table first, and end of chain when index is not below the table's size.
uint32_t WalkChain(ChainCursor *cursor, uint32_t start, uint32_t index, SectorTable table);

// How many of the first `wanted` sectors of the chain beginning at `start`
// can be read: the chain ends at a value outside the table, and it is
// damaged from the first sector it visits a second time. Needs no memory and
// at most about 3 x min(wanted, entries) steps.
uint32_t ChainSpan(uint32_t start, SectorTable table, uint32_t wanted);

// Last sector of the chain beginning at `start`: the last one before its end
// or before its first revisited sector. Returns `start` when it lies outside
// the table.
uint32_t ChainEnd(uint32_t start, SectorTable table);

// File offset of byte `offset` of sector `sector`; false when it does not fit
// the stream layer's signed 32-bit positions.
bool SectorOffset(uint32_t sector, uint32_t offset, int32_t *position);
