// The size of the compound document `cfbtool create` writes, from the sizes
// of its streams and the number of its entries, before anything is written:
// the writer lays out a document in one pass (data and mini-stream sectors,
// the directory, the MiniFAT, then the FAT and the DIFAT), so its size
// follows from these counts alone. tests/tools checks the figure against
// documents the writer makes.
#pragma once

#include <cstdint>

namespace cfbtool {

struct DocumentCounts {
  uint64_t entries = 1;       // directory entries, the root's included
  uint64_t sectors = 0;       // 512-byte sectors of streams of 4096 bytes or more
  uint64_t miniSectors = 0;   // 64-byte mini sectors of smaller streams
};

// Adds a stream of `size` bytes to the counts.
void AddStream(DocumentCounts &counts, uint64_t size);

// The document's size in bytes; 0 when the counts are beyond any document.
uint64_t DocumentBytes(const DocumentCounts &counts);

// The largest document the writer can make: its stream offsets are signed
// 32-bit, and the file is whole sectors.
constexpr uint64_t kMaxDocumentBytes = 0x7FFFFFFFu / 512 * 512;

}  // namespace cfbtool
