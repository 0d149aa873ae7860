// Opening storages: the header checks, the root and sub-storages by name,
// the tables (DIFAT included), and listing a storage's children.
#include "storage/helpers.h"

#include <cstring>

#include "storage/storage.h"

#include <map>

using namespace cfbtest;

namespace {

// Checks how storages open: which header fields are enforced, how names are searched, how the
// tables load, what listing reports and how chains are walked. SimpleDocument supplies the common
// tree, with Documents, Notes and Empty at the top, Inner and Report in Documents, and Leaf in
// Inner. Except for the chain test, which uses a bare table, the tests write built bytes to a
// DocumentFile, open the root from its stream and open children from there. Storages are closed
// before the file object dies, because its destructor closes the stream they were opened from.
std::vector<uint8_t> SimpleDocument(Builder *b) {
  const uint32_t docs = b->Storage(0, "Documents");
  const uint32_t inner = b->Storage(docs, "Inner");
  b->Stream(inner, "Leaf", Pattern(10, 1));
  b->Stream(docs, "Report", Pattern(5000, 2));
  b->Stream(0, "Notes", Pattern(200, 3));
  b->Stream(0, "Empty", {});
  return b->Build();
}

// Reduces an attempt to one yes or no. The root is closed inside the function, before the
// destructor of file closes the stream below it.
bool Opens(const std::vector<uint8_t> &bytes) {
  DocumentFile file(bytes);
  void *root = orxOpenStorage(file.stream(), "");
  if (root) orxCloseStorage(root);
  return root != nullptr;
}

}  // namespace

TEST(StorageOpen, HeaderFieldsAreCheckedAndVersionsAreNot) {
  Builder b;
  const std::vector<uint8_t> good = SimpleDocument(&b);
  // Each case overwrites a few bytes at offset in a new copy of the good document. The first
  // writes the value already there, as a control for the patching; 0, 0x20, 0, 0 is 8192 with the
  // low byte first.
  struct Case {
    const char *what;
    size_t offset;
    std::vector<uint8_t> bytes;
    bool opens;
  } cases[] = {
      {"as written", 0, {0xD0}, true},
      {"signature", 7, {0xE0}, false},
      {"byte order", 28, {0xFF, 0xFE}, false},
      {"sector shift 12", 30, {12, 0}, false},
      {"mini sector shift 7", 32, {7, 0}, false},
      {"cut-off 8192", 56, {0, 0x20, 0, 0}, false},
      {"FAT sector count 0", 44, {0, 0, 0, 0}, false},
      {"minor version 0x3B", 24, {0x3B, 0}, true},
      {"major version 4", 26, {4, 0}, true},
      {"class id set", 8, {1, 2, 3, 4}, true},
  };
  for (const Case &c : cases) {
    std::vector<uint8_t> bytes = good;
    std::copy(c.bytes.begin(), c.bytes.end(), bytes.begin() + c.offset);
    EXPECT_EQ(Opens(bytes), c.opens) << c.what;
  }
  EXPECT_FALSE(Opens({})) << "empty file";
  EXPECT_FALSE(Opens(std::vector<uint8_t>(good.begin(), good.begin() + 75))) << "short header";
}

TEST(StorageOpen, RootAndSubStoragesAreFoundByNameAmongDirectChildren) {
  Builder b;
  DocumentFile file(SimpleDocument(&b));
  void *root = orxOpenStorage(file.stream(), "any name at all");
  ASSERT_NE(root, nullptr);
  EXPECT_EQ(orxOpenStorage(root, "Inner"), nullptr) << "a grandchild is not a child";
  EXPECT_EQ(orxOpenStorage(root, "Missing"), nullptr);
  void *docs = orxOpenStorage(root, "dOcUmEnTs");
  ASSERT_NE(docs, nullptr);
  void *inner = orxOpenStorage(docs, "INNER");
  ASSERT_NE(inner, nullptr);
  EXPECT_EQ(StreamBytes(inner, "leaf"), Pattern(10, 1));
  EXPECT_EQ(orxOpenStream(docs, "Leaf"), nullptr);
  EXPECT_EQ(StreamBytes(docs, "Report"), Pattern(5000, 2));

  // Types are not consulted below the root: a stream opens as a storage (it
  // has no children), and a storage opens as a stream of its size, 0.
  void *notes = orxOpenStorage(root, "Notes");
  ASSERT_NE(notes, nullptr);
  EXPECT_EQ(orxOpenStream(notes, "x"), nullptr);
  // StreamBytes returns an empty vector both for a missing stream and for one without bytes, so
  // only found tells them apart.
  bool found = false;
  EXPECT_TRUE(StreamBytes(root, "Documents", &found).empty());
  EXPECT_TRUE(found);
  EXPECT_TRUE(StreamBytes(root, "Empty", &found).empty());
  EXPECT_TRUE(found);

  // Only opened storages qualify for orxOpenStream.
  EXPECT_EQ(orxOpenStream(file.stream(), "Notes"), nullptr);
  EXPECT_EQ(orxOpenStream(nullptr, "Notes"), nullptr);
  void *stream = orxOpenStream(root, "Notes");
  ASSERT_NE(stream, nullptr);
  EXPECT_EQ(orxOpenStream(stream, "Notes"), nullptr);
  orxCloseStream(stream);

  EXPECT_EQ(orxCloseStorage(notes), 0);
  EXPECT_EQ(orxCloseStorage(inner), 0);
  EXPECT_EQ(orxCloseStorage(docs), 0);
  EXPECT_EQ(orxCloseStorage(root), 0);
  EXPECT_EQ(orxOpenStorage(nullptr, ""), nullptr);
}

TEST(StorageOpen, TablesLoadWithoutMiniFatAndThroughTheDifat) {
  // No small streams: no MiniFAT sectors at all.
  Builder plain;
  plain.Stream(0, "Large", Pattern(6000, 4));
  std::vector<uint8_t> bytes = plain.Build();
  ASSERT_EQ(plain.miniFatCount, 0u);
  DocumentFile file(bytes);
  void *root = orxOpenStorage(file.stream(), "");
  ASSERT_NE(root, nullptr);
  EXPECT_EQ(StreamBytes(root, "Large"), Pattern(6000, 4));
  orxCloseStorage(root);

  // A stream of 7.5 MiB needs more than 109 FAT sectors: the DIFAT lists the
  // rest. Many MiniFAT sectors too.
  Builder big;
  big.Stream(0, "Huge", Pattern(7864320, 5));
  for (int i = 0; i < 40; ++i) big.Stream(0, "m" + std::to_string(i), Pattern(1000 + i, 10 + i));
  bytes = big.Build();
  // The 15360 data sectors of Huge and the smaller parts need 122 FAT sectors; the header lists
  // 109 and the DIFAT sector the other 13.
  ASSERT_EQ(big.difatSectors.size(), 1u);
  ASSERT_GT(big.miniFatCount, 1u);
  DocumentFile hugeFile(bytes);
  root = orxOpenStorage(hugeFile.stream(), "");
  ASSERT_NE(root, nullptr);
  EXPECT_TRUE(StreamBytes(root, "Huge", nullptr, 65536) == Pattern(7864320, 5));
  for (int i = 0; i < 40; ++i) {
    // Stored as m0 to m39 and asked for as M0 to M39, so each lookup also has to ignore case.
    EXPECT_EQ(StreamBytes(root, ("M" + std::to_string(i)).c_str()), Pattern(1000 + i, 10 + i)) << i;
  }
  orxCloseStorage(root);
}

TEST(StorageOpen, ListingGivesTheDirectChildrenInTreeOrder) {
  Builder b;
  std::vector<uint8_t> bytes = SimpleDocument(&b);
  // A storage has no data: whatever its size field holds, it is listed as 0.
  Put32(bytes, b.EntryOffset(1) + 120, 5000);
  DocumentFile file(bytes);
  void *root = orxOpenStorage(file.stream(), "");
  ASSERT_NE(root, nullptr);
  struct Seen {
    std::vector<std::string> names;
    std::map<std::string, std::pair<int32_t, uint32_t>> info;
    size_t stopAfter = 100;
  };
  auto collect = [](intptr_t context, const char *name, int32_t type, uint32_t size, uint32_t) -> int32_t {
    Seen *seen = reinterpret_cast<Seen *>(context);
    seen->names.push_back(name);
    seen->info[name] = {type, size};
    return seen->names.size() >= seen->stopAfter;
  };
  Seen seen;
  EXPECT_EQ(orxListStorage(root, collect, reinterpret_cast<intptr_t>(&seen)), 3);
  // The builder's balanced tree of Empty, Notes, Documents has Notes at its top.
  EXPECT_EQ(seen.names, (std::vector<std::string>{"Notes", "Empty", "Documents"}));
  EXPECT_EQ(seen.info["Documents"], std::make_pair(ORX_ENTRY_STORAGE, 0u));
  EXPECT_EQ(seen.info["Notes"], std::make_pair(ORX_ENTRY_STREAM, 200u));
  EXPECT_EQ(seen.info["Empty"], std::make_pair(ORX_ENTRY_STREAM, 0u));

  Seen stopped;
  stopped.stopAfter = 2;
  EXPECT_EQ(orxListStorage(root, collect, reinterpret_cast<intptr_t>(&stopped)), 2);
  EXPECT_EQ(orxListStorage(root, nullptr, 0), 3);

  void *docs = orxOpenStorage(root, "Documents");
  ASSERT_NE(docs, nullptr);
  Seen below;
  EXPECT_EQ(orxListStorage(docs, collect, reinterpret_cast<intptr_t>(&below)), 2);
  EXPECT_EQ(below.info["Report"], std::make_pair(ORX_ENTRY_STREAM, 5000u));
  void *stream = orxOpenStream(root, "Notes");
  EXPECT_EQ(orxListStorage(stream, collect, 0), -1) << "a stream is not a storage";
  EXPECT_EQ(orxListStorage(file.stream(), collect, 0), -1);
  EXPECT_EQ(orxListStorage(nullptr, collect, 0), -1);
  orxCloseStream(stream);
  orxCloseStorage(docs);
  orxCloseStorage(root);
}

TEST(StorageOpen, ChainCallsWalkTheTableAndStayInsideIt) {
  uint32_t *table = static_cast<uint32_t *>(orxPtrGlobalAlloc(128 * 4));
  for (uint32_t i = 0; i < 128; ++i) table[i] = kFree;
  table[3] = 7;
  table[7] = 1;
  table[1] = kEnd;
  table[9] = 9;       // a cycle
  table[10] = 5000;   // leaves the table
  table[20] = 21;     // 20, 21, 22, then back to 21
  table[21] = 22;
  table[22] = 21;
  EXPECT_EQ(orxGetSect(3, 0, 512, table), 3u);
  EXPECT_EQ(orxGetSect(3, 511, 512, table), 3u);
  EXPECT_EQ(orxGetSect(3, 512, 512, table), 7u);
  EXPECT_EQ(orxGetSect(3, 1024, 512, table), 1u);
  EXPECT_EQ(orxGetSect(3, 130, 64, table), 1u);
  EXPECT_EQ(orxGetSect(3, 1536, 512, table), kEnd);
  EXPECT_EQ(orxGetSect(3, 1 << 30, 512, table), kEnd) << "longer than the table can hold";
  EXPECT_EQ(orxGetSect(10, 512, 512, table), 5000u);
  EXPECT_EQ(orxGetSect(10, 1024, 512, table), 5000u);
  EXPECT_EQ(orxGetEndSect(3, table), 1u);
  EXPECT_EQ(orxGetEndSect(1, table), 1u);
  EXPECT_EQ(orxGetSect(9, 0, 512, table), 9u);
  EXPECT_EQ(orxGetSect(9, 512, 512, table), kEnd) << "a sector comes back: no data there";
  EXPECT_EQ(orxGetSect(20, 1024, 512, table), 22u);
  EXPECT_EQ(orxGetSect(20, 1536, 512, table), kEnd);
  EXPECT_EQ(orxGetSect(20, 127 * 512, 512, table), kEnd);
  EXPECT_EQ(orxGetEndSect(9, table), 9u) << "a cycle ends the walk";
  EXPECT_EQ(orxGetEndSect(20, table), 22u) << "the last sector before the first one that comes back";
  EXPECT_EQ(orxGetEndSect(10, table), 10u);
  EXPECT_EQ(orxGetEndSect(kEnd, table), kEnd);
  orxPtrGlobalFree(table);
}

TEST(StorageOpen, WithoutTheDirectoryCacheEntriesAreReadFromTheFile) {
  // A document header of only the 76-byte record (as the writing side makes
  // them) has no directory cache: searches then read every entry by itself.
  Builder b;
  DocumentFile file(SimpleDocument(&b));
  void *root = orxOpenStorage(file.stream(), "");
  ASSERT_NE(root, nullptr);
  OrxStream *block = Block(root);
  void *plain = orxPtrGlobalAlloc(sizeof(CompoundHeader));
  // The copy must be taken before FreeHeader, and the block must point to it before root is used
  // again.
  std::memcpy(plain, block->header, sizeof(CompoundHeader));
  FreeHeader(block->header);
  block->header = plain;
  ASSERT_EQ(HeaderCache(plain), nullptr);

  void *docs = orxOpenStorage(root, "documents");
  ASSERT_NE(docs, nullptr);
  EXPECT_EQ(StreamBytes(docs, "Report"), Pattern(5000, 2));
  void *inner = orxOpenStorage(docs, "Inner");
  // Leaf lies in the mini-stream and Report in FAT sectors, so both chains are read this way.
  EXPECT_EQ(StreamBytes(inner, "LEAF"), Pattern(10, 1));
  EXPECT_EQ(StreamBytes(root, "Notes"), Pattern(200, 3));
  EXPECT_EQ(orxOpenStream(root, "Leaf"), nullptr);
  EXPECT_EQ(orxListStorage(root, nullptr, 0), 3);
  orxCloseStorage(inner);
  orxCloseStorage(docs);
  orxCloseStorage(root);
}

TEST(StorageOpen, SearchTakesTheFirstMatchOfAPreOrderWalk) {
  // Five streams linked by hand: 1 on top, 2 and 3 its left and right, 4
  // the left of 2, 5 the left of 3. Where several names match, case-blind,
  // the search takes the first in pre-order: an entry, then its left
  // subtree, then its right subtree.
  struct Case {
    const char *names[5];
    uint32_t found;
  };
  const Case cases[] = {
      {{"top", "mid", "Dup", "dup", "DUP"}, 4},
      {{"top", "dUp", "Dup", "dup", "DUP"}, 2},
      {{"DUP", "dUp", "Dup", "dup", "x"}, 1},
      {{"top", "mid", "dup", "one", "DUP"}, 3},
      {{"top", "mid", "two", "one", "DUP"}, 5},
  };
  for (const Case &c : cases) {
    Builder b;
    for (uint32_t k = 1; k <= 5; ++k) b.Stream(0, c.names[k - 1], Pattern(10, k));
    std::vector<uint8_t> bytes = b.Build();
    const uint32_t links[6][2] = {{kFree, kFree}, {2, 3}, {4, kFree}, {5, kFree}, {kFree, kFree}, {kFree, kFree}};
    Put32(bytes, b.EntryOffset(0) + 76, 1);
    for (uint32_t k = 1; k <= 5; ++k) {
      Put32(bytes, b.EntryOffset(k) + 68, links[k][0]);
      Put32(bytes, b.EntryOffset(k) + 72, links[k][1]);
    }
    DocumentFile file(bytes);
    void *root = orxOpenStorage(file.stream(), "");
    ASSERT_NE(root, nullptr);
    EXPECT_EQ(StreamBytes(root, "dup"), Pattern(10, c.found)) << c.names[0] << " " << c.names[1];
    uint32_t first = 0;
    orxListStorage(
        root,
        [](intptr_t context, const char *name, int32_t, uint32_t, uint32_t entry) -> int32_t {
          if (stricmp(name, "dup") != 0) return 0;
          *reinterpret_cast<uint32_t *>(context) = entry;
          return 1;
        },
        reinterpret_cast<intptr_t>(&first));
    EXPECT_EQ(first, c.found) << "the listing meets the same entry first";
    orxCloseStorage(root);
  }
}
