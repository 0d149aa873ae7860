/* Compound documents (structured storage, version 3, 512-byte sectors):
   opening storages and the streams inside them, and writing new documents. */
#ifndef IBGP4_STORAGE_H
#define IBGP4_STORAGE_H

#include "streams.h"

IBGP4_BEGIN_C

/* Per-stream calls through which the stream library reaches a stream inside a
   document while the block's docMode is set. */
IBGP4_API int32_t docRead(void *stream, void *destination, int32_t count);
IBGP4_API int32_t docSeek(void *stream, int32_t offset, int32_t origin);

IBGP4_END_C

#endif
