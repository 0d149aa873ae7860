// Resource bounds of the compound-document reader: declared counts far
// beyond the file and chains that run in circles are refused or fail in
// bounded time and memory; a host procedure that claims more bytes than it
// was asked for never makes a read overrun its buffer.
#include <gtest/gtest.h>

#include <vector>

#include <ibgp4/platform.h>
#include <ibgp4/storage.h>
#include <ibgp4/streams.h>

#include "fuzz/bounds.h"
#include "fuzz/fuzz_support.h"
#include "storage/cfb_builder.h"

namespace {

using cfbtest::Builder;
using cfbtest::Put32;

std::vector<uint8_t> document() {
  Builder b;
  b.Stream(0, "data", cfbtest::Pattern(9000, 1));
  b.Stream(0, "small", cfbtest::Pattern(300, 2));
  return b.Build();
}

// Opens the document from memory and reads every byte of the stream name;
// the child's status: 0 refused, 1 opened and read at most limit bytes,
// 3 the same but the last read failed (damage), 2 anything else.
int openAndRead(const std::vector<uint8_t> &bytes, const char *name, int32_t limit) {
  fuzz::MemoryStream stream(bytes);
  void *root = orxOpenStorage(stream.get(), "Root Entry");
  if (!root) return 0;
  int status = 1;
  if (void *s = orxOpenStream(root, name)) {
    std::vector<uint8_t> buffer(4096);
    int64_t total = 0;
    int32_t n;
    while ((n = orxRead(s, buffer.data(), 4096)) > 0) total += n;
    if (n < 0) status = 3;
    if (total > limit) status = 2;
    orxCloseStream(s);
  }
  orxCloseStorage(root);
  return status;
}

TEST(CompoundBounds, HugeDeclaredCountsAreRefusedInBoundedMemory) {
  const std::vector<uint8_t> good = document();
  // Refused (0), or, where the count is not needed, opened and read (1).
  const struct {
    const char *what;
    size_t offset;
    uint32_t value;
    int status;
  } cases[] = {
      {"2^31 FAT sectors", 44, 0x80000000u, 0},
      {"2^31 - 1 FAT sectors", 44, 0x7FFFFFFFu, 0},
      {"2^31 MiniFAT sectors", 64, 0x80000000u, 0},
      {"2^31 DIFAT sectors, none needed", 72, 0x80000000u, 1},
  };
  for (const auto &c : cases) {
    std::vector<uint8_t> bytes = good;
    Put32(bytes, c.offset, c.value);
    EXPECT_EQ(bounds::boundedRun([&] { return openAndRead(bytes, "data", 9000); }), c.status) << c.what;
  }
  // 2^31 FAT sectors listed through a DIFAT sector that names itself.
  std::vector<uint8_t> bytes = good;
  Put32(bytes, 44, 0x80000000u);
  Put32(bytes, 68, 0);
  Put32(bytes, 72, 0x80000000u);
  EXPECT_EQ(bounds::boundedRun([&] { return openAndRead(bytes, "data", 9000); }), 0);
}

TEST(CompoundBounds, CyclesEndInBoundedTime) {
  Builder b;
  b.Stream(0, "data", cfbtest::Pattern(9000, 1));
  b.Stream(0, "small", cfbtest::Pattern(300, 2));
  std::vector<uint8_t> good = b.Build();
  const uint32_t dataStart = cfbtest::Get32(good, b.EntryOffset(1) + 116);

  // The data stream's chain turns back on its first sector: the read fails
  // there, within the stream's size.
  std::vector<uint8_t> bytes = good;
  const size_t fatAt = 512 * (1 + cfbtest::Get32(good, 76));
  Put32(bytes, fatAt + 4 * (dataStart + 3), dataStart);
  EXPECT_EQ(bounds::boundedRun([&] { return openAndRead(bytes, "data", 9000); }), 3);
  // The same chain under a size of 2^31 - 1: it still fails at the first
  // sector that comes back, in bounded time.
  Put32(bytes, b.EntryOffset(1) + 120, 0x7FFFFFFF);
  EXPECT_EQ(bounds::boundedRun([&] { return openAndRead(bytes, "data", 4096); }), 3);

  // The directory chain names itself: the search for a missing name ends.
  bytes = good;
  const uint32_t dir = cfbtest::Get32(good, 48);
  Put32(bytes, fatAt + 4 * dir, dir);
  EXPECT_LE(bounds::boundedRun([&] { return openAndRead(bytes, "missing", 0); }), 1);

  // A sibling link that points back at its own entry, in both directions.
  for (size_t link : {68u, 72u}) {
    bytes = good;
    Put32(bytes, b.EntryOffset(1) + link, 1);
    Put32(bytes, b.EntryOffset(2) + link, 2);
    EXPECT_LE(bounds::boundedRun([&] { return openAndRead(bytes, "missing", 0); }), 1) << link;
  }
}

TEST(CompoundBounds, ProcedureThatClaimsMoreThanItDeliversCannotOverrun) {
  const std::vector<uint8_t> bytes = document();
  for (uint8_t late : {8, 12, 20, 40}) {
    SCOPED_TRACE(testing::Message() << "claims more from read " << int{late} << " on");
    fuzz::HostSource source(bytes, fuzz::HostSource::kLateClaims, late);
    OrxSource descriptor = {};
    descriptor.owner = source.Instance();
    descriptor.proc = &fuzz::HostSource::Proc;
    void *stream = orxOpen(nullptr, &descriptor, ORX_MODE_READ);
    ASSERT_NE(stream, nullptr);
    if (void *root = orxOpenStorage(stream, "Root Entry")) {
      for (const char *name : {"data", "small"}) {
        if (void *s = orxOpenStream(root, name)) {
          // Exactly 100 bytes of room at every read: an overrun shows under
          // the sanitizers, and no read may answer more than it was asked.
          for (int i = 0; i < 100; ++i) {
            std::vector<uint8_t> buffer(100);
            const int32_t n = orxRead(s, buffer.data(), 100);
            EXPECT_LE(n, 100) << name;
            if (n <= 0) break;
          }
          orxCloseStream(s);
        }
      }
      orxCloseStorage(root);
    }
    orxClose(stream);
  }
}

}  // namespace
