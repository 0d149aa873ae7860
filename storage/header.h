// The header sector: bytes 0-75 the CompoundHeader record, then the first 109
// FAT sector numbers. Checked when a root is opened, started when a document
// is created, filled in last at its commit.
#pragma once

#include "directory.h"
#include "document.h"
#include "fat.h"
#include "minifat.h"

// The block `header` of a read document points to: the CompoundHeader
// followed by the reader's caches, shared by every block of the document.
// Allocate it with NewHeader and release it with FreeHeader. A header block
// of only the 76-byte record (a created document's) is also accepted: its
// readers then have no caches.
struct DocumentHeader {
  CompoundHeader header;
  DirectoryCache directory;
  MiniStreamIndex miniStream;
};

// A zero-filled document header (orxPtrGlobalAlloc); 0 on failure.
CompoundHeader *NewHeader();
// Frees a header from NewHeader (or a plain 76-byte one) and its caches.
void FreeHeader(void *header);
// The directory cache of a header, or null for a header without one.
DirectoryCache *HeaderCache(void *header);
// The mini-stream index of a header, or null for a header without one.
MiniStreamIndex *HeaderMiniStream(void *header);

// The header record of the document held by `stream`, read at offset 0 of
// the bytes beneath it; a storage gives the header it was opened with.
bool ReadHeader(void *stream, CompoundHeader *header);
// Whether a root is opened on the header: signature, byte-order mark, sector
// shifts and cut-off as the format fixes them, on a block that is not a
// stream's inner block.
bool HeaderAccepted(const CompoundHeader &header, const OrxStream *stream);

// Fills a header with the values a new document starts with (mode 1; other
// modes do nothing). The FAT and MiniFAT sector counts are left at 0.
void InitHeader(OrxStream *block, int32_t mode);
// Writes the header at offset 0 of the file stream, last in the commit,
// with the first FAT sector numbers of the layout.
bool WriteHeader(OrxStream *root, const FatLayout &layout);
