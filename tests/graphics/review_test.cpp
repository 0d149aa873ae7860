// Hostile sizes given to the exported picture calls.
#include <gtest/gtest.h>
#include <sys/mman.h>

#include "graphics/graphics.h"

namespace {

// A colour count whose records would not fit in 32 bits of bytes fails with
// "no memory" instead of writing past a short allocation. The colours are a
// reserved, never-touched mapping: nothing of them may be read.
TEST(ReviewSetColorTable, CountTooLargeForItsRecordsFails) {
  const int32_t count = 0x40000000;  // 3 x 4 bytes each: 12 GiB, 0 in 32 bits
  const size_t bytes = size_t{3} * static_cast<size_t>(count);
  void *colours = mmap(nullptr, bytes, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  ASSERT_NE(colours, MAP_FAILED);
  FilterSetup setup{};
  EXPECT_EQ(SetColorTable(&setup, 0, count, static_cast<const uint8_t *>(colours)), 27);
  munmap(colours, bytes);
}

}  // namespace
