// Closing a storage. A root created for writing is committed first; every
// storage then releases what its block holds.
#include "storage/writer.h"

extern "C" int32_t orxCloseStorage(void *handle) {
  OrxStream *block = LockBlock(handle);
  if (!block) return -1;
  int32_t result = 0;
  // A created storage: the root finishes and commits its document.
  if (block->directoryCell) result = CloseCreatedStorage(handle);
  if (block->docMode == 1) freeOwnWindow(handle);
  FreeTables(block);
  GlobalFree(handle);
  return result;
}
