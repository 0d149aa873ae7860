// Chief header of the compound-document layer (structured storage, version 3,
// 512-byte sectors). One module per concept of the format, each reading and
// writing it:
//   format.h                 geometry, special values, the header and entry records
//   header.h, header.cpp     the header sector and the header block of a document
//   fat.h, fat.cpp           the FAT and the DIFAT; numbering appended sectors
//   minifat.h, minifat.cpp   the MiniFAT and the mini-stream
//   directory.h, entry.cpp,  the directory: one entry's forms, the cache, the
//   directory.cpp            sibling trees, the search, creating entries
//   name_index.h/.cpp        entries by storage and case-blind name
//   chain.h, chain.cpp       the chain cursor, the one walker of every chain
//   document.h/.cpp          what the blocks of one document share: cells,
//                            typed access to the tables, the writer's state
//   stream.cpp               streams inside a document: open, create, read,
//                            seek, write, close; docProc and the document table
//   storage.cpp              storage handles: open, create, list, close and
//                            the commit as named steps
// Blocks are made and given windows by the stream library
// (streams/streams.h, control_block.h there): a storage or stream block is a copy of the block
// it derives from, with the document table, and reads the file beneath it
// through the table of the stream it was made from.
#pragma once

#include <ibgp4/platform.h>
#include <ibgp4/storage.h>
#include <ibgp4/streams.h>

#include "streams/streams.h"

#include "chain.h"
#include "directory.h"
#include "document.h"
#include "fat.h"
#include "format.h"
#include "header.h"
#include "minifat.h"
#include "name_index.h"

using orxio::copyBlock;
using orxio::ensureOwnWindow;
using orxio::freeOwnWindow;
using orxio::resetCopiedWindow;
using orxio::startEmptyWindow;

// ---------------------------------------------------------------------------
// Streams (storage/stream.cpp)

// Finishes and frees the inner block of a created stream (one with a
// stagingCell) at its close: what is staged goes to new sectors or to the
// mini-stream. docClose's result, 1.
int32_t FinishCreatedStream(void *block);

// ---------------------------------------------------------------------------
// Storages (storage/storage.cpp)

// Commits a root created for writing (ownsTables 1, a directoryCell, a stream
// mode with bit 0x1 or 0x2) before it is released: directory, MiniFAT, FAT,
// DIFAT, then the header. 0, or -1 when the commit failed (the header then
// stays zero, so that no reader takes the file for a whole document).
int32_t CommitStorage(void *root);
// Closing a created storage: a sub-storage leaves the open list; the root
// finishes every stream still open, detaches open sub-storages and, on a
// writable stream, commits. 0, or -1 when the commit failed or a write of the
// document's data had failed before.
int32_t CloseCreatedStorage(void *handle);
