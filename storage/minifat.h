// The MiniFAT and the mini-stream: the chain of regular sectors (the root
// entry's data) divided into 64-byte mini sectors, which the MiniFAT links
// into the chains of streams below 4096 bytes. Read when a root is opened,
// filled by the small streams of a created document as they close, written
// at its commit.
#pragma once

#include "document.h"

// Loads `count` MiniFAT sectors along their FAT chain from `first`. Returns
// its cell (an empty table for a count of 0), or 0.
void *ReadMiniFat(void *stream, SectorTable fat, uint32_t first, uint32_t count);

// The sectors of the mini-stream's chain, in order, built on the first read
// of a small stream of a document opened for reading, so that finding the
// sector of any mini sector costs no walk.
struct MiniStreamIndex {
  uint32_t loaded;
  uint32_t start;     // miniStreamStart the index was built from
  uint32_t count;     // sectors listed
  uint32_t *sectors;  // orxPtrGlobalAlloc
};
// The index of the block's document: the sectors of the chain from
// miniStreamStart up to its end or to its first revisited sector. Null for a
// created document (its mini-stream grows), when the index cannot be made,
// and for a block whose miniStreamStart is not the one it was built from.
const MiniStreamIndex *MiniStreamSectors(const OrxStream *block);

// The MiniFAT of a created document, counted by its header.
int32_t SetMiniFat(OrxStream *block, uint32_t index, uint32_t value);
bool GrowMiniFat(OrxStream *block, uint32_t index);

// Writes the MiniFAT at the commit: one chain of whole sectors.
bool WriteMiniFat(OrxStream *root);
