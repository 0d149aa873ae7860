// Listing the direct children of an opened storage.
#include "storage/storage.h"

#include <vector>

extern "C" int32_t orxListStorage(void *storage, OrxEntryProc proc, intptr_t context) {
  OrxStream *block = LockBlock(storage);
  if (!block || block->docMode != 1 || block->isStream || !block->header) return -1;
  // The same walk as the search: the sibling tree in pre-order, branches
  // ending at entries that cannot be read, at most as many visits as the
  // directory holds entries.
  const uint32_t limit = DirectoryCapacity(storage);
  std::vector<uint32_t> pending;
  uint32_t visits = 0;
  int32_t listed = 0;
  uint32_t number = block->childEntry;
  DirectoryEntry record;
  for (;;) {
    if (number == kNoStream) {
      if (pending.empty()) break;
      number = pending.back();
      pending.pop_back();
      continue;
    }
    if (++visits > limit) break;
    if (!ReadEntry(storage, number, &record) || record.nameLength > kMaxNameLength) {
      number = kNoStream;
      continue;
    }
    ++listed;
    if (proc && proc(context, record.name, record.type, record.size, number) != 0) break;
    pending.push_back(record.rightSibling);
    number = record.leftSibling;
  }
  return listed;
}
