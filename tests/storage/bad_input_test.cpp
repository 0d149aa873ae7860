// Damaged documents: cycles, chains that leave their table, links that come
// back or lead nowhere, impossible counts, truncated files and over-long
// names. Opens fail with 0; a read that meets damage fails with -1 instead
// of passing repeated or missing bytes for data; a listing that meets it
// returns -1 after the children it could reach. Always in bounded time and
// never outside a table.
#include "storage/helpers.h"

#include <cstring>
#include <functional>
#include <set>

#include "storage/storage.h"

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

// Reads a stream in pieces of `piece` bytes until a read does not answer
// `piece`; the bytes read and the last answer.
std::pair<std::vector<uint8_t>, int32_t> ReadPieces(void *stream, int32_t piece) {
  std::vector<uint8_t> out;
  std::vector<uint8_t> buffer(piece);
  for (;;) {
    const int32_t got = orxRead(stream, buffer.data(), piece);
    if (got > 0) out.insert(out.end(), buffer.begin(), buffer.begin() + got);
    if (got != piece) return {out, got};
  }
}

}  // namespace

TEST(StorageBadInput, DamagedChainsFailTheReadThatMeetsTheDamage) {
  struct Case {
    const char *what;
    std::function<void(Builder &)> damage;
    size_t large, small;  // bytes each stream delivers before the damage
  };
  // Stream "large" (5000 bytes) takes sectors 0 to 9, stream "small" (3000
  // bytes) mini sectors 0 to 46; the mini-stream takes sectors 10 to 15.
  const Case cases[] = {
      {"FAT chain leaves the table", [](Builder &b) { b.fatOverrides[1] = 0x00FFFFFF; }, 1024, 3000},
      {"FAT chain ends early", [](Builder &b) { b.fatOverrides[2] = kEnd; }, 1536, 3000},
      {"FAT chain meets a free sector", [](Builder &b) { b.fatOverrides[0] = kFree; }, 512, 3000},
      {"FAT chain comes back to its first sector", [](Builder &b) { b.fatOverrides[2] = 0; }, 1536, 3000},
      {"FAT chain comes back to itself", [](Builder &b) { b.fatOverrides[6] = 6; }, 3584, 3000},
      {"FAT chain runs into sectors past the end of the file",
       [](Builder &b) { b.fatOverrides[5] = static_cast<uint32_t>(b.Build().size() / 512 + 10); }, 3072, 3000},
      {"MiniFAT chain leaves the table", [](Builder &b) { b.miniFatOverrides[3] = 5000; }, 5000, 256},
      {"MiniFAT chain comes back to itself", [](Builder &b) { b.miniFatOverrides[3] = 3; }, 5000, 256},
      {"MiniFAT chain comes back to its start", [](Builder &b) { b.miniFatOverrides[20] = 0; }, 5000, 1344},
      {"mini-stream chain ends early", [](Builder &b) { b.fatOverrides[10] = kEnd; }, 5000, 512},
      {"mini-stream chain leaves the table", [](Builder &b) { b.fatOverrides[10] = 0x7FFFFFF0; }, 5000, 512},
      {"mini-stream chain comes back to its start", [](Builder &b) { b.fatOverrides[12] = 10; }, 5000, 1536},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    Builder b;
    b.Stream(0, "large", Pattern(5000, 1));
    b.Stream(0, "small", Pattern(3000, 2));
    c.damage(b);
    Opened doc(b.Build());
    ASSERT_NE(doc.root, nullptr);
    for (const auto &[name, good, size, unit] :
         {std::make_tuple("large", c.large, 5000, 512), std::make_tuple("small", c.small, 3000, 64)}) {
      SCOPED_TRACE(name);
      const std::vector<uint8_t> want = Pattern(size, name[0] == 'l' ? 1 : 2);
      void *s = orxOpenStream(doc.root, name);
      ASSERT_NE(s, nullptr);
      // Read at once, the stream gives all of its bytes or fails: never
      // repeated bytes, never fewer bytes passed off as its end.
      std::vector<uint8_t> whole(size + 1);
      const int32_t got = orxRead(s, whole.data(), size + 1);
      whole.resize(got > 0 ? got : 0);
      if (good == static_cast<size_t>(size)) {
        EXPECT_EQ(whole, want);
        orxCloseStream(s);
        continue;
      }
      EXPECT_EQ(got, -1);
      EXPECT_EQ(Block(s)->errorState, -1);
      EXPECT_EQ(orxSeek(s, 0, 1), 0) << "a failed read takes nothing";
      // Piece by piece, every byte before the damage is there.
      const auto [bytes, last] = ReadPieces(s, unit);
      EXPECT_EQ(last, -1);
      EXPECT_EQ(bytes, std::vector<uint8_t>(want.begin(), want.begin() + good));
      EXPECT_EQ(orxSeek(s, 0, 1), static_cast<int32_t>(good));
      // Bytes before the damage can still be read after it.
      orxSeek(s, 0, 0);
      std::vector<uint8_t> first(10);
      EXPECT_EQ(orxRead(s, first.data(), 10), 10);
      EXPECT_EQ(first, std::vector<uint8_t>(want.begin(), want.begin() + 10));
      orxCloseStream(s);
    }
  }
}

TEST(StorageBadInput, HugeSizesOverCyclesFailWithinTheTable) {
  // A stream that claims 2 GiB over a chain that runs in a circle: its ten
  // sectors read once, then the read fails.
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
  std::vector<uint8_t> big(1 << 20);
  EXPECT_EQ(orxRead(s, big.data(), 1 << 20), -1);
  const auto [got, last] = ReadPieces(s, 512);
  EXPECT_EQ(got.size(), 5120u);
  EXPECT_EQ(last, -1);
  // Far behind the cycle, too.
  orxSeek(s, 0x40000000, 0);
  EXPECT_EQ(orxRead(s, big.data(), 1), -1);
  orxCloseStream(s);
}

// A storage "Folder" with nine streams below the root, then "Top"; entry
// numbers as the builder gives them.
struct Tree {
  Builder b;
  uint32_t folder, sub, top;
  std::vector<uint8_t> bytes;
  Tree() {
    folder = b.Storage(0, "Folder");
    for (int i = 0; i < 8; ++i) b.Stream(folder, "f" + std::to_string(i), Pattern(10, i));
    sub = b.Storage(folder, "Sub");
    b.Stream(sub, "deep", Pattern(10, 40));
    top = b.Stream(0, "Top", Pattern(10, 50));
    bytes = b.Build();
  }
  size_t Link(uint32_t entry, size_t field) const { return b.EntryOffset(entry) + field; }
};

constexpr size_t kLeft = 68, kRight = 72, kChild = 76;

TEST(StorageBadInput, DamagedDirectoryLinksAreReported) {
  const Tree tree;
  const uint32_t folderTop = tree.b.entries[tree.folder].child;
  struct Case {
    const char *what;
    std::function<void(const Tree &, std::vector<uint8_t> &)> damage;
    bool rootDamaged, folderDamaged;
    std::set<std::string> folderNames;  // the folder's children still listed
  };
  const std::set<std::string> all{"f0", "f1", "f2", "f3", "f4", "f5", "f6", "f7", "Sub"};
  const Case cases[] = {
      {"intact", [](const Tree &, std::vector<uint8_t> &) {}, false, false, all},
      {"a sibling link back to its own entry",
       [&](const Tree &t, std::vector<uint8_t> &b) { Put32(b, t.Link(folderTop, kLeft), folderTop); }, false, true,
       {"f4", "f5", "f6", "f7", "Sub"}},
      {"a sibling link to the storage's own entry",
       [&](const Tree &t, std::vector<uint8_t> &b) { Put32(b, t.Link(folderTop, kLeft), t.folder); }, false, true,
       {"f4", "f5", "f6", "f7", "Sub"}},
      {"a child link back to the root entry",
       [](const Tree &t, std::vector<uint8_t> &b) { Put32(b, t.Link(t.folder, kChild), 0); }, false, true, {}},
      {"a child link to the storage itself",
       [](const Tree &t, std::vector<uint8_t> &b) { Put32(b, t.Link(t.folder, kChild), t.folder); }, false, true,
       {}},
      {"an entry linked from two storages",
       [&](const Tree &t, std::vector<uint8_t> &b) { Put32(b, t.Link(folderTop, kLeft), t.top); }, false, true,
       {"f4", "f5", "f6", "f7", "Sub"}},
      {"a link into a directory sector that is not there",
       [&](const Tree &t, std::vector<uint8_t> &b) { Put32(b, t.Link(folderTop, kLeft), 4000); }, false, true,
       {"f4", "f5", "f6", "f7", "Sub"}},
      {"an entry whose name length is above 64",
       [&](const Tree &t, std::vector<uint8_t> &b) {
         Put16(b, t.Link(t.b.entries[folderTop].left, 64), 66);
       },
       false, true, {"f4", "f5", "f6", "f7", "Sub"}},
      {"the top entry's name length above 64",
       [&](const Tree &t, std::vector<uint8_t> &b) { Put16(b, t.Link(folderTop, 64), 66); }, false, true, {}},
      // Only entries 0 to 3 are read; Top (12) and the folder's top entry
      // (f4, 6) lie behind the cycle.
      {"the directory chain back to its first sector",
       [](const Tree &t, std::vector<uint8_t> &b) {
         const size_t fat = (Get32(b, 76) + 1) * 512;
         Put32(b, fat + 4 * t.b.firstDirectory, t.b.firstDirectory);
       },
       true, true, {}},
  };
  for (const bool cached : {true, false}) {
    for (const Case &c : cases) {
      SCOPED_TRACE(std::string(c.what) + (cached ? "" : ", without the directory cache"));
      std::vector<uint8_t> bytes = tree.bytes;
      c.damage(tree, bytes);
      Opened doc(bytes);
      ASSERT_NE(doc.root, nullptr);
      if (!cached) {
        // A document header of only the 76-byte record: every walk reads
        // the entries from the file.
        OrxStream *block = Block(doc.root);
        void *plain = orxPtrGlobalAlloc(sizeof(CompoundHeader));
        std::memcpy(plain, block->header, sizeof(CompoundHeader));
        FreeHeader(block->header);
        block->header = plain;
      }
      const Listed root = List(doc.root);
      EXPECT_EQ(root.result, c.rootDamaged ? -1 : static_cast<int32_t>(root.names.size()));
      void *folder = orxOpenStorage(doc.root, "Folder");
      ASSERT_NE(folder, nullptr);
      const Listed below = List(folder);
      EXPECT_EQ(below.result, c.folderDamaged ? -1 : 9);
      EXPECT_EQ(below.names, c.folderNames);
      // A search that meets the damage goes on in the other branches, and
      // never reaches an entry through a damaged link.
      EXPECT_EQ(orxOpenStream(folder, "missing"), nullptr);
      EXPECT_EQ(orxOpenStream(folder, "Top"), nullptr);
      EXPECT_EQ(orxOpenStorage(folder, "Folder"), nullptr);
      void *sub = orxOpenStorage(folder, "Sub");
      EXPECT_EQ(sub != nullptr, c.folderNames.count("Sub") == 1);
      if (sub) {
        EXPECT_EQ(StreamBytes(sub, "deep"), Pattern(10, 40));
        orxCloseStorage(sub);
      }
      orxCloseStorage(folder);
    }
  }
}

TEST(StorageBadInput, LinksBackToAnAncestorEndTheTree) {
  // Folder/Sub, whose children's tree leads back up to Folder: the tree
  // would otherwise go on without end (Folder/Sub/Folder/Sub/...).
  const Tree tree;
  std::vector<uint8_t> bytes = tree.bytes;
  Put32(bytes, tree.Link(tree.b.entries[tree.sub].child, kRight), tree.folder);
  Opened doc(bytes);
  ASSERT_NE(doc.root, nullptr);
  void *folder = orxOpenStorage(doc.root, "Folder");
  void *sub = orxOpenStorage(folder, "Sub");
  ASSERT_NE(sub, nullptr);
  const Listed listed = List(sub);
  EXPECT_EQ(listed.result, -1);
  EXPECT_EQ(listed.names, std::set<std::string>{"deep"});
  EXPECT_EQ(orxOpenStorage(sub, "Folder"), nullptr);
  orxCloseStorage(sub);
  orxCloseStorage(folder);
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

TEST(StorageBadInput, RootEntryWithANameTooLongIsRefused) {
  Builder b;
  b.Stream(0, "a", Pattern(10, 1));
  std::vector<uint8_t> bytes = b.Build();
  Put16(bytes, b.EntryOffset(0) + 64, 200);
  Opened refused(bytes);
  EXPECT_EQ(refused.root, nullptr);
}

TEST(StorageBadInput, TableChainsThatComeBackAreRefused) {
  // A MiniFAT of two sectors whose chain names its first sector twice.
  Builder mini;
  for (int i = 0; i < 3; ++i) mini.Stream(0, "s" + std::to_string(i), Pattern(3000, i));
  mini.Build();
  ASSERT_EQ(mini.miniFatCount, 2u);
  EXPECT_NE(Opened(mini.Build()).root, nullptr);
  mini.fatOverrides[mini.firstMiniFat] = mini.firstMiniFat;
  EXPECT_EQ(Opened(mini.Build()).root, nullptr);

  // A DIFAT of two sectors whose first one names itself as the next.
  Builder big;
  big.Stream(0, "big", Pattern(16 << 20, 1));
  std::vector<uint8_t> bytes = big.Build();
  ASSERT_EQ(big.difatSectors.size(), 2u);
  EXPECT_NE(Opened(bytes).root, nullptr);
  Put32(bytes, (big.difatSectors[0] + 1) * 512 + 508, big.difatSectors[0]);
  EXPECT_EQ(Opened(bytes).root, nullptr);
}
