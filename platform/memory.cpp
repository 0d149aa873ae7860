// Movable memory blocks: a handle is the address of the block's header
// (platform::BlockHeader), followed by its data area.
#include "platform.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

using platform::BlockHeader;

// First 8-byte boundary after the header (the allocation itself is aligned).
constexpr uint32_t kDataOffset = (sizeof(BlockHeader) + 7) & ~7u;
static_assert(kDataOffset < 256, "the back-link byte holds the data offset");

BlockHeader *header(void *handle) { return platform::blockHeader(handle); }

bool isWrapper(const BlockHeader *block) {
  return block->data != reinterpret_cast<const unsigned char *>(block) + block->dataOffset;
}

}  // namespace

extern "C" void *GlobalAlloc(uint32_t flags, uint32_t size) {
  // The system request is size + 34 rounded down to whole 8-byte units. It is
  // computed in 64 bits: a size near 4 GiB must fail, not wrap to a small block.
  const uint64_t request = (uint64_t{size} + 34) / 8 * 8;
  void *memory = request > UINT32_MAX ? nullptr : std::calloc(request / 8, 8);
  if (!memory) {
    std::printf("GlobalAlloc function failed due to insufficient memory: needs %ld bytes memory!!\n",
                static_cast<long>(request));
    std::fflush(stdout);  // the line must reach the user even if the host dies next
    return nullptr;
  }
  BlockHeader *block = header(memory);
  block->size = size;
  block->flags = flags;
  block->data = static_cast<unsigned char *>(memory) + kDataOffset;
  block->dataOffset = kDataOffset;
  return memory;
}

extern "C" void *GlobalLock(void *handle) {
  if (!handle) return nullptr;
  BlockHeader *block = header(handle);
  if (!isWrapper(block)) block->data[-1] = block->dataOffset;
  return block->data;
}

extern "C" int32_t GlobalUnlock(void *) { return 0; }

extern "C" int32_t GlobalFree(void *handle) {
  std::free(handle);  // a wrapper's header is the whole block
  return 0;
}

extern "C" void *GlobalReAlloc(void *handle, uint32_t size, uint32_t flags) {
  // The null handle names no block to replace: nothing is allocated.
  if (!handle) return nullptr;
  void *replacement = GlobalAlloc(flags, size);
  if (!replacement) return nullptr;
  const BlockHeader *old = header(handle);
  const uint32_t kept = old->size < size ? old->size : size;
  if (kept) std::memcpy(header(replacement)->data, old->data, kept);
  GlobalFree(handle);
  return replacement;
}

extern "C" void *GlobalHandle(const void *data) {
  if (!data) return nullptr;
  const unsigned char *bytes = static_cast<const unsigned char *>(data);
  return const_cast<unsigned char *>(bytes - bytes[-1]);
}

extern "C" uint32_t GlobalSize(void *handle) { return handle ? header(handle)->size : 0; }

extern "C" uint32_t GlobalCompact(uint32_t minFree) { return minFree ? minFree : 0x10000; }

extern "C" void *GlobalPointerToHandle(void *memory, uint32_t size) {
  BlockHeader *block = static_cast<BlockHeader *>(std::calloc(1, sizeof(BlockHeader)));
  if (!block) return nullptr;
  block->size = size;
  block->data = static_cast<unsigned char *>(memory);
  block->dataOffset = sizeof(BlockHeader);
  return block;
}

extern "C" void *orxPtrGlobalAlloc(uint32_t size) {
  if (size == 0) return nullptr;
  return GlobalLock(GlobalAlloc(GMEM_ORX, size));
}

extern "C" int32_t orxPtrGlobalFree(void *data) {
  if (data) GlobalFree(GlobalHandle(data));
  return 0;
}

extern "C" void *orxPtrGlobalReAlloc(void *data, uint32_t size, uint32_t flags) {
  if (!data) return orxPtrGlobalAlloc(size);
  void *handle = GlobalHandle(data);
  if (size == 0) {
    GlobalFree(handle);
    return nullptr;
  }
  return GlobalLock(GlobalReAlloc(handle, size, flags));
}

extern "C" void *orxPtrGlobalHandle(const void *data) { return GlobalHandle(data); }

extern "C" void *memalloc(uint32_t size) { return std::calloc(size ? size : 1, 1); }

extern "C" int32_t if_free(void **pointer) {
  if (pointer && *pointer) {
    std::free(*pointer);
    *pointer = nullptr;
  }
  return 0;
}
