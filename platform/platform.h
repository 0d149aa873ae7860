// Chief header of the platform services: movable memory blocks and text helpers.
#pragma once

#include <ibgp4/platform.h>

#include <cstddef>
#include <cstdint>

namespace platform {

// The header at the start of every movable block. There is no handle table:
// a handle is the address of this header. `size` is the caller's size and
// `data` the data address; the byte just before a block's own data area
// holds `dataOffset` again, so that a data address leads back to its handle
// (GlobalHandle). A block made by GlobalPointerToHandle is this header alone,
// its data the caller's memory. Blocks never move: the stream library reads
// `data` here instead of calling GlobalLock for every byte.
struct BlockHeader {
  uint32_t size;
  uint32_t flags;
  unsigned char *data;
  uint8_t dataOffset;
};
static_assert(offsetof(BlockHeader, size) == 0, "block header: size");
static_assert(offsetof(BlockHeader, flags) == 4, "block header: flags");
static_assert(offsetof(BlockHeader, data) == 8, "block header: data address");
static_assert(offsetof(BlockHeader, dataOffset) == 16, "block header: data offset");
static_assert(sizeof(BlockHeader) == 24, "block header: size of a pointer wrapper");

inline BlockHeader *blockHeader(void *handle) { return static_cast<BlockHeader *>(handle); }
inline const BlockHeader *blockHeader(const void *handle) { return static_cast<const BlockHeader *>(handle); }

}  // namespace platform
