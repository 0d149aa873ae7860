// Cells, procedure cells and the copying of control blocks.
#include "storage/storage.h"

#include <cstring>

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

void *CopyBlock(void *source) {
  void *handle = GlobalAlloc(GMEM_ORX, sizeof(OrxStream));
  if (!handle) return nullptr;
  std::memcpy(GlobalLock(handle), GlobalLock(source), sizeof(OrxStream));
  GlobalUnlock(source);
  GlobalUnlock(handle);
  return handle;
}

bool ResetWindow(OrxStream *block, bool now) {
  if (isMemoryStream(block)) return true;
  startEmptyWindow(block);
  block->dirty = 0;
  block->ownBuffer = 0;
  if (!IsFileStream(block)) return true;
  block->buffer = nullptr;
  return !now || EnsureWindow(block);
}

bool EnsureWindow(OrxStream *block) {
  if (!IsFileStream(block) || block->buffer) return true;
  void *buffer = GlobalAlloc(GMEM_ORX, ORX_BUFFER_SIZE);
  if (!buffer) return false;
  startEmptyWindow(block);
  block->dirty = 0;
  block->buffer = buffer;
  block->ownBuffer = 1;
  return true;
}

void FreeOwnBuffer(OrxStream *block) {
  if (block->ownBuffer && block->buffer) GlobalFree(block->buffer);
  block->buffer = nullptr;
  block->ownBuffer = 0;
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
