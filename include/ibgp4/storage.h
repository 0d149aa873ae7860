/* Compound documents (structured storage, version 3, 512-byte sectors):
   opening storages and the streams inside them, and writing new documents. */
#ifndef IBGP4_STORAGE_H
#define IBGP4_STORAGE_H

#include "streams.h"

IBGP4_BEGIN_C

/* The file signature D0 CF 11 E0 A1 B1 1A E1, and the class ids written into
   root and sub-storage entries. */
IBGP4_API extern const uint8_t SIGNATURE[8];
IBGP4_API extern const uint8_t ROOT_CLASSID[16];
IBGP4_API extern const uint8_t STORAGE_CLASSID[16];

/* Directory entry types. */
#define ORX_ENTRY_STORAGE 1
#define ORX_ENTRY_STREAM 2
#define ORX_ENTRY_ROOT 5

/* Opening: a plain stream gives the root storage of the document it holds
   (the name is then used only if entry 0 is not a root entry); a storage
   handle gives its child storage of that name (case-blind). 0 on failure.
   Keep the stream open until the storage is closed. */
IBGP4_API void *orxOpenStorage(void *stream, const char *name);
/* Closes a storage: a root created for writing is committed first.
   0, or -1 when the commit failed. */
IBGP4_API int32_t orxCloseStorage(void *storage);

/* A stream inside an opened storage, found by name (case-blind) among its
   direct children: an ordinary stream handle for every read call. 0 when the
   name is not there. A read gives every byte asked for below the stream's
   size, or -1 (errorState -1, position unchanged) where its chain is damaged:
   it ends early or comes back to a sector it has visited. Close it before its
   storage. */
IBGP4_API void *orxOpenStream(void *storage, const char *name);
IBGP4_API void orxCloseStream(void *stream);

/* Lists the direct children of an opened storage, in the order of its sibling
   tree (pre-order), calling proc once for each: the 8-bit name, the entry type
   (ORX_ENTRY_STORAGE or ORX_ENTRY_STREAM; other values for damaged entries),
   its size in bytes (0 for storages) and its entry number. A non-zero result
   of proc stops the listing. Returns the number of children reported; -1 for
   a handle that is not an opened storage, and -1, after proc has seen every
   child that can be reached, when the tree is damaged: a link to an entry
   that cannot be read, or one that comes back to an entry already reached. */
typedef int32_t (*OrxEntryProc)(intptr_t context, const char *name, int32_t type, uint32_t size,
                                uint32_t entry);
IBGP4_API int32_t orxListStorage(void *storage, OrxEntryProc proc, intptr_t context);

/* The procedure that serves every stream inside a document (OrxStreamProc),
   and the per-block calls behind it. The stream library calls docRead and
   docSeek for a block whose docMode is set. */
IBGP4_API intptr_t docProc(intptr_t instance, int32_t operation, intptr_t a, intptr_t b);
IBGP4_API int32_t docRead(void *stream, void *destination, int32_t count);
IBGP4_API int32_t docWrite(void *stream, void *source, int32_t count);
IBGP4_API int32_t docSeek(void *stream, int32_t offset, int32_t origin);
IBGP4_API int32_t docClose(void *stream);

/* Chains. table is a FAT or MiniFAT of an open document (a block from
   orxPtrGlobalAlloc, whose size bounds every walk). orxGetSect: the sector
   (unit 512) or mini sector (unit 64) holding byte offset of the chain that
   begins at start; a value outside the table when the chain is shorter
   (0xFFFFFFFE where it comes back to a sector it has visited).
   orxGetEndSect: the chain's last sector before its end or before the first
   sector it visits again. */
IBGP4_API uint32_t orxGetSect(uint32_t start, uint32_t offset, uint32_t unit, const uint32_t *table);
IBGP4_API uint32_t orxGetEndSect(uint32_t start, const uint32_t *table);

/* Writing a new document in one pass onto a stream opened for writing (for
   instance orxOpen(path, 0, 0x1001)), positioned at offset 0.
   orxCreateStorage with parent 0 makes the root, which must be named
   "Root Entry"; with a parent (a storage created earlier in the same
   document, on the same stream) a sub-storage. orxCreateStream makes a stream
   inside a created storage that accepts orxWrite and everything built on it;
   it cannot be read back. Names have at most 31 characters and differ from
   every sibling's name, case-blind (ASCII letters, as the reader compares);
   0 when a name is refused or memory runs out.
   Close streams with orxCloseStream, then sub-storages, then the root with
   orxCloseStorage, which writes the directory and tables and fills in the
   header (streams and sub-storages still open are finished first); then
   close the stream with orxClose. */
IBGP4_API void *orxCreateStorage(void *stream, void *parent, const char *name);
IBGP4_API void *orxCreateStream(void *storage, const char *name);
/* The two writers behind a created stream's data: its staged bytes go to new
   sectors (a multiple of 512 bytes) or new mini sectors (a multiple of 64).
   Return the bytes written. */
IBGP4_API int32_t orxDocWriteToFAT(void *stream);
IBGP4_API int32_t orxDocWriteToMiniFAT(void *stream);

IBGP4_END_C

#endif
