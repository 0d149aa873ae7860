// Damaged documents: cycles, chains that leave their table, impossible
// counts, truncated files and over-long names. Opens fail with 0 and reads
// deliver fewer bytes, always in bounded time and never outside a table.
#include "storage/helpers.h"

#include <functional>

using namespace cfbtest;

namespace {

struct Opened {
  explicit Opened(const std::vector<uint8_t> &bytes) : file(bytes) {
    root = orxOpenStorage(file.stream(), "");
  }
  ~Opened() {
    if (root) orxCloseStorage(root);
  }
  DocumentFile file;
  void *root = nullptr;
};

int32_t Count(void *storage) { return orxListStorage(storage, nullptr, 0); }

}  // namespace

TEST(StorageBadInput, CyclesAndStrayLinksInDataChainsCutTheRead) {
  struct Case {
    const char *what;
    std::function<void(Builder &)> damage;
    size_t large, small;  // bytes each stream still delivers, at most
  };
  // Stream "large" (5000 bytes) starts at sector 0; "small" (1000 bytes) at
  // mini sector 0.
  const Case cases[] = {
      {"FAT chain leaves the table", [](Builder &b) { b.fatOverrides[1] = 0x00FFFFFF; }, 1024, 1000},
      {"FAT chain ends early", [](Builder &b) { b.fatOverrides[2] = kEnd; }, 1536, 1000},
      {"FAT chain meets a free sector", [](Builder &b) { b.fatOverrides[0] = kFree; }, 512, 1000},
      {"FAT chain in a circle", [](Builder &b) { b.fatOverrides[2] = 0; }, 5000, 1000},
      {"MiniFAT chain leaves the table", [](Builder &b) { b.miniFatOverrides[3] = 5000; }, 5000, 256},
      {"MiniFAT chain in a circle", [](Builder &b) { b.miniFatOverrides[3] = 3; }, 5000, 1000},
      // The mini-stream takes sectors 10 and 11.
      {"mini-stream chain ends early", [](Builder &b) { b.fatOverrides[10] = kEnd; }, 5000, 512},
      {"mini-stream chain leaves the table", [](Builder &b) { b.fatOverrides[10] = 0x7FFFFFF0; }, 5000, 512},
  };
  for (const Case &c : cases) {
    Builder b;
    b.Stream(0, "large", Pattern(5000, 1));
    b.Stream(0, "small", Pattern(1000, 2));
    c.damage(b);
    Opened doc(b.Build());
    ASSERT_NE(doc.root, nullptr) << c.what;
    const std::vector<uint8_t> large = StreamBytes(doc.root, "large");
    const std::vector<uint8_t> small = StreamBytes(doc.root, "small");
    EXPECT_EQ(large.size(), c.large) << c.what;
    EXPECT_EQ(small.size(), c.small) << c.what;
    // Whatever comes before the damage is the stream's own data.
    const size_t goodLarge = std::min<size_t>(large.size(), 1024);
    EXPECT_TRUE(std::equal(large.begin(), large.begin() + goodLarge, Pattern(5000, 1).begin())) << c.what;
  }
}

TEST(StorageBadInput, HugeSizesOverCyclesEndWithinTheTable) {
  // A stream that claims 2 GiB over a chain that runs in a circle: the read
  // ends once the walk is longer than the table could hold.
  Builder b;
  b.Stream(0, "large", Pattern(5000, 1));
  b.fatOverrides[9] = 0;
  std::vector<uint8_t> bytes = b.Build();
  Put32(bytes, b.EntryOffset(1) + 120, 0x7FFFFFFF);
  Opened doc(bytes);
  ASSERT_NE(doc.root, nullptr);
  void *s = orxOpenStream(doc.root, "large");
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(orxSeek(s, 0, 2), 0x7FFFFFFF);
  orxSeek(s, 0, 0);
  const size_t got = ReadAll(s, 1 << 20).size();
  EXPECT_LE(got, b.fat.size() * 512);
  EXPECT_GT(got, 5000u);
  orxCloseStream(s);
}

TEST(StorageBadInput, DirectoryCyclesEndTheSearch) {
  Builder b;
  const uint32_t folder = b.Storage(0, "Folder");
  for (int i = 0; i < 9; ++i) b.Stream(folder, "f" + std::to_string(i), Pattern(10, i));
  b.Stream(0, "Top", Pattern(10, 50));
  std::vector<uint8_t> bytes = b.Build();
  const uint32_t top = b.entries[folder].child;
  // The folder's tree: its top entry's left link back to itself, its right
  // link to the folder's own entry.
  std::vector<uint8_t> cyclic = bytes;
  Put32(cyclic, b.EntryOffset(top) + 68, top);
  Put32(cyclic, b.EntryOffset(top) + 72, folder);
  {
    Opened doc(cyclic);
    ASSERT_NE(doc.root, nullptr);
    void *f = orxOpenStorage(doc.root, "Folder");
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(orxOpenStream(f, "missing"), nullptr);
    EXPECT_GE(Count(f), 1);
    EXPECT_LE(static_cast<size_t>(Count(f)), (b.entries.size() + 3) / 4 * 4);
    orxCloseStorage(f);
  }
  // A child link that points back at the root entry.
  std::vector<uint8_t> loop = bytes;
  Put32(loop, b.EntryOffset(folder) + 76, 0);
  {
    Opened doc(loop);
    ASSERT_NE(doc.root, nullptr);
    void *f = orxOpenStorage(doc.root, "Folder");
    ASSERT_NE(f, nullptr);
    void *again = orxOpenStorage(f, "");
    EXPECT_EQ(again, nullptr) << "the root entry has no name";
    orxCloseStorage(f);
  }
  // The directory chain itself in a circle: only its first sector is read.
  Builder c = b;
  c.fatOverrides[b.firstDirectory] = b.firstDirectory;
  bytes = c.Build();
  {
    Opened doc(bytes);
    ASSERT_NE(doc.root, nullptr);
    void *f = orxOpenStorage(doc.root, "Folder");
    EXPECT_NE(f, nullptr) << "entry 1 is in the first sector";
    orxCloseStorage(f);
    EXPECT_EQ(orxOpenStream(doc.root, "Top"), nullptr) << "entry 11 is behind the cycle";
  }
}

TEST(StorageBadInput, ImpossibleCountsAreRefusedWithoutHugeTables) {
  Builder b;
  b.Stream(0, "data", Pattern(70000, 1));
  b.Stream(0, "small", Pattern(100, 2));
  const std::vector<uint8_t> good = b.Build();
  struct Case {
    const char *what;
    size_t offset;
    uint32_t value;
  } cases[] = {
      {"FAT sectors whose table overflows 32 bits", 44, 0x00800000},
      {"FAT sector count 0xFFFFFFFF", 44, 0xFFFFFFFF},
      {"more FAT sectors than the file has", 44, 200},
      {"MiniFAT count overflowing", 64, 0x00800000},
      {"MiniFAT longer than its chain", 64, 2},
      {"MiniFAT start outside the FAT", 60, 0x10000},
      {"FAT sector outside the file", 76, 0x00300000},
      {"FAT sector beyond 32-bit offsets", 76, 0x00FFFFFF},
      {"directory outside the FAT", 48, 0x10000},
  };
  for (const Case &c : cases) {
    std::vector<uint8_t> bytes = good;
    Put32(bytes, c.offset, c.value);
    Opened doc(bytes);
    EXPECT_EQ(doc.root, nullptr) << c.what;
  }
  // DIFAT sectors that run in a circle while FAT sectors are still missing.
  std::vector<uint8_t> bytes = good;
  Put32(bytes, 44, 120);
  Put32(bytes, 68, 0);
  Put32(bytes, 72, 0xFFFFFFFF);
  Opened circle(bytes);
  EXPECT_EQ(circle.root, nullptr);
}

TEST(StorageBadInput, TruncatedFilesReadOnlyWhatTheyHold) {
  Builder b;
  const uint32_t folder = b.Storage(0, "Folder");
  b.Stream(folder, "inner", Pattern(6000, 1));
  b.Stream(0, "small", Pattern(700, 2));
  b.Stream(0, "large", Pattern(9000, 3));
  const std::vector<uint8_t> full = b.Build();
  size_t opened = 0;
  for (size_t length = 0; length < full.size(); length += length < 1100 ? 1 : 97) {
    Opened doc(std::vector<uint8_t>(full.begin(), full.begin() + length));
    if (!doc.root) continue;
    ++opened;
    for (const char *name : {"small", "large"}) {
      const std::vector<uint8_t> got = StreamBytes(doc.root, name);
      const std::vector<uint8_t> want = std::string(name) == "small" ? Pattern(700, 2) : Pattern(9000, 3);
      ASSERT_LE(got.size(), want.size());
      EXPECT_TRUE(std::equal(got.begin(), got.end(), want.begin())) << name << " at length " << length;
    }
    if (void *f = orxOpenStorage(doc.root, "Folder")) {
      const std::vector<uint8_t> got = StreamBytes(f, "inner");
      EXPECT_TRUE(std::equal(got.begin(), got.end(), Pattern(6000, 1).begin())) << length;
      orxCloseStorage(f);
    }
  }
  // The tables lie at the end of the file: nothing short of it opens.
  EXPECT_EQ(opened, 0u);
  Opened whole(full);
  EXPECT_NE(whole.root, nullptr);
}

TEST(StorageBadInput, ChainsIntoSectorsPastTheEndCutTheirStreams) {
  Builder b;
  b.Stream(0, "large", Pattern(9000, 3));
  const size_t sectors = b.Build().size() / 512;
  b.fatOverrides[5] = static_cast<uint32_t>(sectors + 10);  // inside the FAT, outside the file
  Opened doc(b.Build());
  ASSERT_NE(doc.root, nullptr);
  const std::vector<uint8_t> want = Pattern(9000, 3);
  EXPECT_EQ(StreamBytes(doc.root, "large"), std::vector<uint8_t>(want.begin(), want.begin() + 3072));
}

TEST(StorageBadInput, NamesLongerThanTheFieldEndTheirBranch) {
  Builder b;
  for (const char *name : {"a", "bb", "ccc"}) b.Stream(0, name, Pattern(10, 1));
  std::vector<uint8_t> bytes = b.Build();
  // Tree: "bb" on top, "a" left, "ccc" right.
  ASSERT_EQ(b.entries[0].child, 2u);
  Put16(bytes, b.EntryOffset(1) + 64, 66);
  Opened doc(bytes);
  ASSERT_NE(doc.root, nullptr);
  EXPECT_EQ(orxOpenStream(doc.root, "a"), nullptr);
  bool found = false;
  StreamBytes(doc.root, "ccc", &found);
  EXPECT_TRUE(found);
  EXPECT_EQ(Count(doc.root), 2);

  // The root entry itself with a name too long: the open fails.
  Put16(bytes, b.EntryOffset(0) + 64, 200);
  Opened refused(bytes);
  EXPECT_EQ(refused.root, nullptr);
}
