// The FAT and the DIFAT, read when a root is opened, grown while a created
// document is written, and written at its commit; and the way new sectors are
// numbered: a sector appended at the end of the file, at position p, is
// number p / 512 - 1.
#pragma once

#include "document.h"

// ---------------------------------------------------------------------------
// Reading (the stream stands just behind the header record)

// Loads the FAT sector list: header slots, then the DIFAT sectors. Reads from
// the stream's current position (offset 76). Returns the list's cell, or 0.
void *ReadDifat(void *stream, const CompoundHeader *header);
// Loads the FAT from the `count` sectors in `list`. Returns its cell, or 0.
void *ReadFat(void *stream, const uint32_t *list, uint32_t count);

// ---------------------------------------------------------------------------
// Tables in memory (the FAT and the MiniFAT of a created document)

// Grows the table in `cell` so that `index` lies below *sectorCount x 128
// (the header's FAT or MiniFAT count), by whole sectors of free entries,
// counting each; 0 when that growth fails, 1 otherwise.
int32_t GrowTableFor(void *cell, uint32_t *sectorCount, uint32_t index);
// Stores value at index, growing the table first; 0 (nothing stored) when
// the growth fails, 1 otherwise.
int32_t SetTableEntry(void *cell, uint32_t *sectorCount, uint32_t index, uint32_t value);
// The same on a block's FAT, counted by its header.
int32_t SetFat(OrxStream *block, uint32_t index, uint32_t value);
bool GrowFat(OrxStream *block, uint32_t index);

// The sector that holds the stream's current position (position / 512 - 1);
// false when the position cannot be told or lies inside the header.
bool CurrentSector(void *stream, uint32_t *sector);

// Appends `sector`, just written, to the chain that begins at *first (free
// while the chain is empty) and ends at *last: FAT entries of the chain's
// last sector and of the new one. False when the FAT cannot grow.
bool LinkNewSector(OrxStream *block, uint32_t *first, uint32_t *last, uint32_t sector);

// ---------------------------------------------------------------------------
// Writing at the commit, after the directory and the MiniFAT

// Where the FAT goes: `sectors` consecutive FAT sectors from `first` (the end
// of the file), then `difatSectors` DIFAT sectors; `list` names the FAT
// sectors, 109 in the header and 127 in each DIFAT sector.
struct FatLayout {
  uint32_t first;
  uint32_t sectors;
  uint32_t difatSectors;
  uint32_t *list;  // the table of the root's difatCell
};
// Counts the FAT and DIFAT sectors: the FAT must also describe its own
// sectors and the DIFAT's, with one spare sector at least.
bool PlanFat(OrxStream *root, FatLayout *layout);
// Makes the FAT sector list and marks the FAT and DIFAT sectors in the FAT.
bool MarkFatSectors(OrxStream *root, FatLayout *layout);
// Writes the FAT, then spare sectors of free entries.
bool WriteFat(OrxStream *root, const FatLayout &layout);
// Writes the DIFAT sectors: 127 FAT sector numbers and the next DIFAT sector.
bool WriteDifat(OrxStream *root, const FatLayout &layout);

// Writes `count` values in the stream's byte order; false when fewer go.
bool WriteLongs(void *stream, const uint32_t *values, uint32_t count);
