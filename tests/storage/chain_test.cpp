// The chain cursor, the one walker of every chain: it goes on from where it
// stands, starts again only to go back or onto another chain, stops on the
// last sector of a chain that is too short, and never leaves the table.
#include <gtest/gtest.h>

#include <vector>

#include "storage/storage.h"

namespace {

constexpr uint32_t kEnd = 0xFFFFFFFEu;

TEST(ChainCursor, GoesOnFromWhereItStands) {
  // Chain 3 -> 7 -> 1 -> 4 -> end; sector 9 links outside the table.
  std::vector<uint32_t> entries(10, 0xFFFFFFFFu);
  entries[3] = 7;
  entries[7] = 1;
  entries[1] = 4;
  entries[4] = kEnd;
  entries[9] = 12345;
  const SectorTable table{entries.data(), static_cast<uint32_t>(entries.size())};

  ChainCursor cursor{};
  ASSERT_TRUE(AdvanceChain(&cursor, 3, 2, table));
  EXPECT_EQ(cursor.sector, 1u);
  // Forward from the cursor: links behind it are not followed again.
  entries[3] = 0xFFFFFFFFu;
  ASSERT_TRUE(AdvanceChain(&cursor, 3, 3, table));
  EXPECT_EQ(cursor.sector, 4u);
  EXPECT_EQ(WalkChain(&cursor, 3, 3, table), 4u) << "standing on the position asked for";
  // Back, or onto another chain: from the start again.
  EXPECT_FALSE(AdvanceChain(&cursor, 3, 1, table)) << "the start's link is gone";
  EXPECT_EQ(cursor.index, 0u);
  EXPECT_EQ(cursor.sector, 3u);
  entries[3] = 7;
  ASSERT_TRUE(AdvanceChain(&cursor, 7, 1, table));
  EXPECT_EQ(cursor.start, 7u);
  EXPECT_EQ(cursor.sector, 1u);

  // A chain too short: the cursor stays on its last sector, and the walk
  // answers the value that ends it.
  EXPECT_FALSE(AdvanceChain(&cursor, 3, 9, table));
  EXPECT_EQ(cursor.index, 3u);
  EXPECT_EQ(cursor.sector, 4u);
  EXPECT_EQ(WalkChain(&cursor, 3, 9, table), kEnd);
  EXPECT_EQ(WalkChain(nullptr, 9, 1, table), 12345u) << "a link outside the table";
  EXPECT_EQ(WalkChain(nullptr, 3, 10, table), kEnd) << "no chain of the table is that long";
  // A start outside the table leaves the cursor without a position.
  EXPECT_FALSE(AdvanceChain(&cursor, 20, 0, table));
  EXPECT_EQ(cursor.valid, 0u);
  EXPECT_EQ(WalkChain(&cursor, 20, 2, table), 20u);
}

TEST(ChainCursor, ChainEndAndSpanStopBeforeASectorThatComesBack) {
  // 2 -> 5 -> 6 -> 5: sector 5 comes back.
  std::vector<uint32_t> entries(8, 0xFFFFFFFFu);
  entries[2] = 5;
  entries[5] = 6;
  entries[6] = 5;
  const SectorTable table{entries.data(), static_cast<uint32_t>(entries.size())};
  EXPECT_EQ(ChainSpan(2, table, 100), 3u);
  EXPECT_EQ(ChainSpan(2, table, 2), 2u);
  EXPECT_EQ(ChainEnd(2, table), 6u);
  EXPECT_EQ(ChainEnd(7, table), 7u) << "a chain of one free sector";
  EXPECT_EQ(ChainEnd(9, table), 9u) << "a start outside the table";
}

}  // namespace
