// Cells, procedure cells and the tables a root block owns.
#include "storage/storage.h"

#include <cstring>

// Reaches each table through a cell, a small block holding the table's address. CopyBlock
// duplicates the cell pointers, not the tables, so a created root and its sub-storages share them,
// and a table moved by reallocation needs its new address stored once, through SetCellTable.
// FreeTables releases them only through a block with ownsTables set.
void *NewCell(void *table) {
  void **cell = static_cast<void **>(orxPtrGlobalAlloc(sizeof(void *)));
  if (cell) *cell = table;
  return cell;
}

void *CellTable(const void *cell) { return cell ? *static_cast<void *const *>(cell) : nullptr; }

void SetCellTable(void *cell, void *table) { *static_cast<void **>(cell) = table; }

void FreeCell(void *cell) {
  if (!cell) return;
  if (void *table = CellTable(cell)) orxPtrGlobalFree(table);
  orxPtrGlobalFree(cell);
}

uint32_t TableEntries(const void *table) {
  // The size is kept in bytes, so a 512-byte table gives 128 entries.
  return table ? GlobalSize(orxPtrGlobalHandle(table)) / sizeof(uint32_t) : 0;
}

void *NewProcCell(void *block) {
  void *handle = GlobalAlloc(GMEM_ORX, sizeof(ProcCell));
  if (!handle) return nullptr;
  static_cast<ProcCell *>(GlobalLock(handle))->block = block;
  GlobalUnlock(handle);
  return handle;
}

ProcCell *BlockProcCell(const OrxStream *block) {
  if (!block->procCell || GlobalSize(block->procCell) < sizeof(ProcCell)) return nullptr;
  return static_cast<ProcCell *>(GlobalLock(block->procCell));
}

void FreeTables(OrxStream *block) {
  if (!block->ownsTables) return;
  FreeHeader(block->header);
  FreeCell(block->fatCell);
  FreeCell(block->miniFatCell);
  FreeCell(block->difatCell);
  if (block->directoryCell) ReleaseWriterState(block);
  FreeCell(block->directoryCell);
  FreeCell(block->entryCountCell);
  block->header = nullptr;
  block->fatCell = block->miniFatCell = block->difatCell = nullptr;
  block->directoryCell = block->entryCountCell = nullptr;
  block->ownsTables = 0;
}
