// Closing a storage. A root created for writing is committed first; every
// storage then releases what its block holds.
#include "storage/storage.h"

extern "C" int32_t orxCloseStorage(void *handle) {
  OrxStream *block = LockBlock(handle);
  if (!block) return -1;
  int32_t result = 0;
  const OrxStream *file = block->fileStream ? LockBlock(block->fileStream) : nullptr;
  if (block->ownsTables && block->directoryCell && file && (file->mode & (ORX_MODE_WRITE | ORX_MODE_UPDATE))) {
    result = CommitStorage(handle);
  }
  if (block->docMode == 1) FreeOwnBuffer(block);
  FreeTables(block);
  GlobalFree(handle);
  return result;
}
