/* Movable memory blocks and text helpers. */
#ifndef IBGP4_PLATFORM_H
#define IBGP4_PLATFORM_H

#include "api.h"

IBGP4_BEGIN_C

/* Flags that every caller in the library passes to GlobalAlloc; stored, never interpreted. */
#define GMEM_ORX 0x42u

/* Movable memory: a handle is the block's own address, its data area is
   reached with GlobalLock. Blocks are zero-filled and never move. */
IBGP4_API void *GlobalAlloc(uint32_t flags, uint32_t size);
IBGP4_API void *GlobalLock(void *handle);
IBGP4_API int32_t GlobalUnlock(void *handle);
IBGP4_API int32_t GlobalFree(void *handle);
IBGP4_API void *GlobalReAlloc(void *handle, uint32_t size, uint32_t flags);
IBGP4_API void *GlobalHandle(const void *data);
IBGP4_API uint32_t GlobalSize(void *handle);
IBGP4_API uint32_t GlobalCompact(uint32_t minFree);
IBGP4_API void *GlobalPointerToHandle(void *memory, uint32_t size);

/* Pointer-style wrappers: allocate, free and resize by data address. */
IBGP4_API void *orxPtrGlobalAlloc(uint32_t size);
IBGP4_API int32_t orxPtrGlobalFree(void *data);
IBGP4_API void *orxPtrGlobalReAlloc(void *data, uint32_t size, uint32_t flags);
IBGP4_API void *orxPtrGlobalHandle(const void *data);

/* Plain zero-filled heap allocations (not handles). */
IBGP4_API void *memalloc(uint32_t size);
IBGP4_API int32_t if_free(void **pointer);

/* Text helpers, ASCII only. stricmp and strnicmp return the second string's
   folded character minus the first's at the first difference. */
IBGP4_API char *strupr(char *text);
IBGP4_API char *strlower(char *text);
IBGP4_API char *strlwr(char *text);
IBGP4_API int32_t stricmp(const char *first, const char *second);
IBGP4_API int32_t strnicmp(const char *first, const char *second, uint32_t count);
IBGP4_API double dabs(double value);

IBGP4_END_C

#endif
