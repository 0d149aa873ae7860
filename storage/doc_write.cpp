// Writing side of the compound-document layer: created streams and the
// commit of a created root. Until documents can be created, no block has a
// staging buffer or a directory table, and these refuse.
#include "storage/storage.h"

extern "C" int32_t docWrite(void *, void *, int32_t) { return 0; }

int32_t FinishCreatedStream(void *handle) {
  OrxStream *block = LockBlock(handle);
  FreeOwnBuffer(block);
  GlobalFree(handle);
  return 1;
}

int32_t CommitStorage(void *) { return -1; }
