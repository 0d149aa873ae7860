// What the blocks of one document share: cells, the procedure cells of
// streams, the tables a root block owns, and the open list of a created
// document.
#include "storage.h"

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

ProcCell *ProcCellOf(const OrxStream *block) {
  if (!block->procCell || GlobalSize(block->procCell) < sizeof(ProcCell)) return nullptr;
  return static_cast<ProcCell *>(GlobalLock(block->procCell));
}

void MarkDamaged(OrxStream *block) {
  if (WriterState *state = StateOf(block)) state->damaged = 1;
}

void FreeTables(OrxStream *block) {
  if (!block->ownsTables) return;
  FreeHeader(block->header);
  FreeCell(block->fatCell);
  FreeCell(block->miniFatCell);
  FreeCell(block->difatCell);
  if (block->directoryCell && block->entryCountCell) FreeNames(&StateOf(block)->names);
  FreeCell(block->directoryCell);
  FreeCell(block->entryCountCell);
  block->header = nullptr;
  block->fatCell = block->miniFatCell = block->difatCell = nullptr;
  block->directoryCell = block->entryCountCell = nullptr;
  block->ownsTables = 0;
}

namespace {

void **OpenList(WriterState *state) { return reinterpret_cast<void **>(state + 1); }

}  // namespace

bool ReserveOpen(OrxStream *block) {
  WriterState *state = StateOf(block);
  if (state->openCount < state->openCapacity) return true;
  const uint32_t capacity = state->openCapacity ? state->openCapacity * 2 : 4;
  void *grown = orxPtrGlobalReAlloc(state, sizeof(WriterState) + capacity * sizeof(void *), GMEM_ORX);
  if (!grown) return false;
  SetCellTable(block->entryCountCell, grown);
  StateOf(block)->openCapacity = capacity;
  return true;
}

void AddOpen(OrxStream *block, void *handle) {
  WriterState *state = StateOf(block);
  if (state->openCount < state->openCapacity) OpenList(state)[state->openCount++] = handle;
}

void RemoveOpen(OrxStream *block, void *handle) {
  WriterState *state = block->entryCountCell ? StateOf(block) : nullptr;
  if (!state) return;
  void **list = OpenList(state);
  for (uint32_t i = state->openCount; i-- > 0;) {
    if (list[i] == handle) {
      list[i] = list[--state->openCount];
      return;
    }
  }
}

void *TakeOpen(OrxStream *block) {
  WriterState *state = StateOf(block);
  if (!state->openCount) return nullptr;
  return OpenList(state)[--state->openCount];
}
