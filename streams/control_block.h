// What the library's other layers do with a stream's control block, through
// calls of the stream library rather than by setting its fields:
//   - the compound-document layer copies blocks, gives them the document
//     table (streams/procedures.h) and reads the bytes beneath them through
//     the table of the stream they were made from;
//   - the Group 4 decoder borrows the window of a file or memory stream
//     (streams/window_loan.h).
#pragma once

#include <ibgp4/streams.h>

#include <cstdint>

namespace orxio {

// ---------------------------------------------------------------------------
// Blocks made from a stream's block (streams/control_block.cpp)

// A new zero-filled control block holding a copy of `stream`'s block, its
// tables included; 0 on failure.
void *copyBlock(void *stream);

// Reads and seeks of `block` reach the entry its fields name (docRead,
// docSeek); its other calls go to the stream it was made from. A block made
// from a procedure stream keeps the procedure's table: that procedure is the
// only way to the bytes and serves every call on it.
void useDocumentProcedures(void *block);

// The block keeps no I/O of its own: no file, window, memory owner or
// procedure; stream calls on it fail as on a file stream without a file.
// For blocks whose layer writes through another stream (created storages).
void detachFromSource(void *block);

// Transfers through the table of the stream a block was made from, as
// orxSeek, orxRead, orxReadLong and orxReadStruct would on that stream.
int32_t seekSource(void *block, int32_t offset, int32_t origin);
int32_t readSource(void *block, void *destination, int32_t count);
int32_t readLongsFromSource(void *block, uint32_t *values, int32_t count);
int32_t readStructFromSource(void *block, const char *format, void *destination, uint32_t count);

// ---------------------------------------------------------------------------
// Windows of copied blocks (streams/window.cpp). A copy never shares the
// window memory of the block it was made from: each would overwrite what the
// other has buffered.

// Gives a copied block an empty window. A block on a system file gets no
// window now (ownBuffer 0) unless `now`, when it gets a 12,288-byte window of
// its own (ownBuffer 1); a memory stream keeps the owner's block. False when
// the allocation fails.
bool resetCopiedWindow(void *block, bool now);
// Gives a block on a system file a window of its own if it has none, before
// it reads the file. False when the allocation fails.
bool ensureOwnWindow(void *block);
// Frees a block's own window (ownBuffer set and a window present).
void freeOwnWindow(void *block);

}  // namespace orxio
