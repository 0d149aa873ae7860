#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>

#include <ibgp4/platform.h>

namespace {

bool aligned8(const void *p) { return (reinterpret_cast<uintptr_t>(p) & 7) == 0; }

// The sizes lie on and around the 8-byte alignment step, and size 0 must still give a handle and a
// non-null address. Two unlocks after two locks both answer 0.
TEST(GlobalAlloc, BlocksAreZeroFilledAlignedAndMapBackToTheirHandle) {
  for (uint32_t flags : {0u, 0x42u}) {
    for (uint32_t size : {0u, 1u, 7u, 8u, 100u, 4097u}) {
      void *handle = GlobalAlloc(flags, size);
      ASSERT_NE(handle, nullptr);
      auto *data = static_cast<unsigned char *>(GlobalLock(handle));
      ASSERT_NE(data, nullptr);
      EXPECT_TRUE(aligned8(data));
      EXPECT_EQ(GlobalSize(handle), size);
      for (uint32_t i = 0; i < size; ++i) ASSERT_EQ(data[i], 0) << i;
      EXPECT_EQ(GlobalLock(handle), data) << "every lock gives the same address";
      EXPECT_EQ(GlobalHandle(data), handle);
      EXPECT_EQ(GlobalUnlock(handle), 0);
      EXPECT_EQ(GlobalUnlock(handle), 0);
      EXPECT_EQ(GlobalFree(handle), 0);
    }
  }
}

TEST(GlobalAlloc, NullHandleAndNullAddressAreAccepted) {
  EXPECT_EQ(GlobalLock(nullptr), nullptr);
  EXPECT_EQ(GlobalUnlock(nullptr), 0);
  EXPECT_EQ(GlobalFree(nullptr), 0);
  EXPECT_EQ(GlobalHandle(nullptr), nullptr);
  EXPECT_EQ(orxPtrGlobalFree(nullptr), 0);
  EXPECT_EQ(orxPtrGlobalHandle(nullptr), nullptr);
  EXPECT_EQ(GlobalSize(nullptr), 0u);
  // The null handle names no block to resize: nothing is allocated, and no
  // failure message is printed.
  testing::internal::CaptureStdout();
  EXPECT_EQ(GlobalReAlloc(nullptr, 16, 0), nullptr);
  EXPECT_EQ(GlobalReAlloc(nullptr, 0, 0x42), nullptr);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  EXPECT_EQ(if_free(nullptr), 0);
}

// The printed figure is larger than the size asked for: 0xFFFFFFF0 is 4294967280, and the message
// names 4294967312, which is 32 more and 16 past the 32-bit limit. A sum kept in 32 bits would
// wrap to 16 and appear to succeed.
TEST(GlobalAlloc, ExhaustionPrintsTheRoundedRequestAndFails) {
  // A size whose request does not fit 32 bits fails like an exhausted heap.
  testing::internal::CaptureStdout();
  EXPECT_EQ(GlobalAlloc(0x42, 0xFFFFFFF0u), nullptr);
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "GlobalAlloc function failed due to insufficient memory: needs 4294967312 bytes memory!!\n");
}

TEST(GlobalReAlloc, KeepsContentsZeroFillsTheTailAndReplacesTheBlock) {
  void *handle = GlobalAlloc(0x42, 10);
  auto *data = static_cast<unsigned char *>(GlobalLock(handle));
  // Values 1 to 10 are all non-zero, so copied bytes cannot be confused with the zero-filled tail.
  for (int i = 0; i < 10; ++i) data[i] = static_cast<unsigned char>(i + 1);

  void *grown = GlobalReAlloc(handle, 20, 0);
  ASSERT_NE(grown, nullptr);
  auto *g = static_cast<unsigned char *>(GlobalLock(grown));
  EXPECT_EQ(GlobalSize(grown), 20u);
  EXPECT_EQ(GlobalHandle(g), grown);
  for (int i = 0; i < 10; ++i) EXPECT_EQ(g[i], i + 1);
  for (int i = 10; i < 20; ++i) EXPECT_EQ(g[i], 0);

  void *shrunk = GlobalReAlloc(grown, 4, 0x42);
  ASSERT_NE(shrunk, nullptr);
  auto *s = static_cast<unsigned char *>(GlobalLock(shrunk));
  EXPECT_EQ(GlobalSize(shrunk), 4u);
  EXPECT_EQ(std::memcmp(s, "\1\2\3\4", 4), 0);
  GlobalFree(shrunk);
}

TEST(GlobalReAlloc, FailureLeavesTheOldBlock) {
  void *handle = GlobalAlloc(0x42, 4);
  static_cast<char *>(GlobalLock(handle))[0] = 'x';
  // The failing call prints its message to standard output, so the capture must start before it.
  testing::internal::CaptureStdout();
  EXPECT_EQ(GlobalReAlloc(handle, 0xFFFFFFFFu, 0), nullptr);
  EXPECT_NE(testing::internal::GetCapturedStdout().find("needs"), std::string::npos);
  EXPECT_EQ(static_cast<char *>(GlobalLock(handle))[0], 'x');
  EXPECT_EQ(GlobalSize(handle), 4u);
  GlobalFree(handle);
}

TEST(GlobalCompact, AnswersItsArgumentOr64K) {
  EXPECT_EQ(GlobalCompact(0), 65536u);
  EXPECT_EQ(GlobalCompact(5), 5u);
}

// The wrapped address starts one byte into the array, which leaves memory[0] as a guard just
// before it and makes the address one that need not be aligned. The array is on the stack, so
// freeing the handle must not free the data.
TEST(GlobalPointerToHandle, WrapsCallerMemoryWithoutTouchingIt) {
  unsigned char memory[16];
  std::memset(memory, 0xAB, sizeof memory);
  void *handle = GlobalPointerToHandle(memory + 1, 15);
  ASSERT_NE(handle, nullptr);
  EXPECT_EQ(GlobalLock(handle), memory + 1);
  EXPECT_EQ(GlobalSize(handle), 15u);
  EXPECT_EQ(memory[0], 0xAB) << "no back-link byte is written into the caller's memory";
  GlobalFree(handle);
  EXPECT_EQ(memory[1], 0xAB);
}

TEST(PointerWrappers, AllocateResizeAndFreeByDataAddress) {
  EXPECT_EQ(orxPtrGlobalAlloc(0), nullptr);

  auto *p = static_cast<unsigned char *>(orxPtrGlobalReAlloc(nullptr, 8, 0));
  ASSERT_NE(p, nullptr) << "a null address allocates";
  EXPECT_EQ(GlobalSize(orxPtrGlobalHandle(p)), 8u);
  // The last byte of the 8-byte block is marked, so the resize to 16 must copy the full old
  // length: q[7] keeps the 9 and q[15] is zero.
  p[7] = 9;

  auto *q = static_cast<unsigned char *>(orxPtrGlobalReAlloc(p, 16, 0x42));
  ASSERT_NE(q, nullptr);
  EXPECT_EQ(q[7], 9);
  EXPECT_EQ(q[15], 0);
  EXPECT_EQ(GlobalSize(GlobalHandle(q)), 16u);

  EXPECT_EQ(orxPtrGlobalReAlloc(q, 0, 0), nullptr) << "size 0 frees the block";
  EXPECT_EQ(orxPtrGlobalFree(orxPtrGlobalAlloc(3)), 0);
}

// Size 0 still gives at least one readable zero byte. if_free takes the address of the pointer
// variable so that it can null it, which makes a second call harmless.
TEST(PlainAllocations, MemallocAndIfFree) {
  auto *one = static_cast<unsigned char *>(memalloc(0));
  ASSERT_NE(one, nullptr);
  EXPECT_EQ(one[0], 0);
  void *p = one;
  EXPECT_EQ(if_free(&p), 0);
  EXPECT_EQ(p, nullptr);
  EXPECT_EQ(if_free(&p), 0) << "a null variable is left alone";
}

}  // namespace
