// The procedure behind every stream inside a document, and the close of its
// inner block.
#include "storage/storage.h"

// Routes the stream library's operations on a stream inside a document to docRead, docWrite,
// docSeek or docClose, taking the inner block from the ProcCell whose handle is the instance.
// Close also frees that cell, so the instance is dead afterwards.
extern "C" intptr_t docProc(intptr_t instance, int32_t operation, intptr_t a, intptr_t b) {
  if (operation == ORX_PROC_OPEN) return instance;
  if (operation < ORX_PROC_READ || operation > ORX_PROC_CLOSE || !instance) return -1;
  void *cellHandle = reinterpret_cast<void *>(instance);
  void *block = static_cast<ProcCell *>(GlobalLock(cellHandle))->block;
  GlobalUnlock(cellHandle);
  const int32_t count = static_cast<int32_t>(b);
  switch (operation) {
    case ORX_PROC_READ: return docRead(block, reinterpret_cast<void *>(a), count);
    case ORX_PROC_WRITE: return docWrite(block, reinterpret_cast<void *>(a), count);
    case ORX_PROC_SEEK:
      // For a seek, a is the address of the 32-bit offset, not the offset itself.
      if (!a) return -1;
      return docSeek(block, *reinterpret_cast<const int32_t *>(a), count);
    default: {
      const int32_t result = docClose(block);
      GlobalFree(cellHandle);
      return result;
    }
  }
}

extern "C" int32_t docClose(void *handle) {
  OrxStream *block = LockBlock(handle);
  if (!block) return -1;
  if (block->stagingCell) return FinishCreatedStream(handle);
  const int32_t result = block->isStream ? 1 : -1;
  freeOwnWindow(handle);
  GlobalFree(handle);
  return result;
}
