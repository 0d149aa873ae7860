// Listing the direct children of an opened storage.
#include "storage/storage.h"

#include <vector>

extern "C" int32_t orxListStorage(void *storage, OrxEntryProc proc, intptr_t context) {
  OrxStream *block = LockBlock(storage);
  if (!block || block->docMode != 1 || block->isStream || !block->header) return -1;
  // The same walk as the search: the sibling tree in pre-order, branches
  // ending at entries that cannot be read, at most as many visits as the
  // directory holds entries.
  int32_t listed = 0;
  DirectoryEntry record;
  WalkSiblings(
      block->childEntry, DirectoryCapacity(storage),
      [&](uint32_t number) -> const DirectoryEntry * {
        if (!ReadEntry(storage, number, &record) || record.nameLength > kMaxNameLength) return nullptr;
        return &record;
      },
      [&](uint32_t number, const DirectoryEntry &entry) {
        ++listed;
        return proc && proc(context, entry.name, entry.type, entry.size, number) != 0;
      });
  return listed;
}
