// The name index: the table itself (case-blind names per storage, growth,
// entries taken back), and the reader's per-storage index, which must give
// exactly the entry the pre-order search of the sibling tree gives, in
// damaged trees and with names that match case-blind more than once.
#include "storage/helpers.h"

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "storage/storage.h"

using namespace cfbtest;

namespace {

DirectoryEntry Named(const std::string &name) {
  DirectoryEntry entry{};
  std::memcpy(entry.name, name.data(), name.size());
  return entry;
}

TEST(NameIndex, FindsNamesCaseBlindPerStorageThroughGrowthAndTakeBack) {
  // Three storages holding the same 400 names each, in case variants that
  // the index must take for the same name.
  std::vector<DirectoryEntry> table;
  for (uint32_t parent = 0; parent < 3; ++parent) {
    for (int i = 0; i < 400; ++i) table.push_back(Named((parent == 1 ? "NAME-" : "name-") + std::to_string(i)));
  }
  NameIndex index{};
  for (uint32_t k = 0; k < table.size(); ++k) {
    ASSERT_TRUE(NameRoom(&index, table.data()));
    AddName(&index, table.data(), k / 400, k);
  }
  for (uint32_t parent = 0; parent < 3; ++parent) {
    for (int i = 0; i < 400; i += 37) {
      EXPECT_EQ(FindName(index, table.data(), parent, ("Name-" + std::to_string(i)).c_str()), parent * 400 + i);
    }
  }
  EXPECT_EQ(FindName(index, table.data(), 3, "name-1"), kNoStream) << "a storage without children";
  EXPECT_EQ(FindName(index, table.data(), 0, "name-400"), kNoStream);
  EXPECT_EQ(FindName(index, table.data(), 0, "name-"), kNoStream) << "no prefix match";

  // An entry taken back is not found, and a rebuild drops its slot.
  TakeBackName(&index, table.data(), 2, 2 * 400 + 5);
  EXPECT_EQ(FindName(index, table.data(), 2, "name-5"), kNoStream);
  EXPECT_EQ(FindName(index, table.data(), 1, "name-5"), 400u + 5);
  const uint32_t before = index.used;
  while (index.used == before || (index.used + 1) * 2 <= index.capacity) {
    table.push_back(Named("extra-" + std::to_string(table.size())));
    ASSERT_TRUE(NameRoom(&index, table.data()));
    if (index.used < before) break;  // rebuilt
    AddName(&index, table.data(), 4, static_cast<uint32_t>(table.size() - 1));
  }
  EXPECT_EQ(FindName(index, table.data(), 2, "name-5"), kNoStream);
  EXPECT_EQ(FindName(index, table.data(), 2, "name-6"), 2 * 400u + 6);
  FreeNames(&index);
  EXPECT_EQ(index.slots, nullptr);
}

// The entry an opened stream reads: every stream k of the test documents
// holds 16 + k bytes.
int64_t EntryOf(void *stream) {
  if (!stream) return -1;
  const int32_t size = orxSeek(stream, 0, 2);
  orxCloseStream(stream);
  return size - 16;
}

struct Child {
  std::string name;
  uint32_t entry;
};

std::vector<Child> Listed(void *storage) {
  std::vector<Child> children;
  orxListStorage(
      storage,
      [](intptr_t context, const char *name, int32_t, uint32_t, uint32_t entry) -> int32_t {
        reinterpret_cast<std::vector<Child> *>(context)->push_back({name, entry});
        return 0;
      },
      reinterpret_cast<intptr_t>(&children));
  return children;
}

// Random sibling trees over the children of the root and of one storage,
// with names that repeat case-blind, and links that sometimes lead outside
// the storage, back up, to the root or out of the directory.
std::vector<uint8_t> RandomDocument(std::mt19937 &random, std::vector<std::string> *names) {
  const char *pool[] = {"a", "A", "b", "ab", "aB", "Ab", "x1", "X1", "Sub", "sub", "\xE9t\xE9", "\xC9T\xC9"};
  Builder b;
  const uint32_t sub = b.Storage(0, "Sub");
  std::vector<uint32_t> kids[2];  // children of the root (0) and of Sub (1)
  const uint32_t streams = 20 + random() % 30;
  for (uint32_t k = 2; k < 2 + streams; ++k) {
    const std::string name = pool[random() % (sizeof pool / sizeof *pool)];
    names->push_back(name);
    const int side = random() % 3 == 0 ? 1 : 0;
    const uint32_t entry = b.Stream(side ? sub : 0, name, Pattern(16 + k, k));
    EXPECT_EQ(entry, k);
    kids[side].push_back(entry);
  }
  std::vector<uint8_t> bytes = b.Build();
  const uint32_t entries = static_cast<uint32_t>(b.entries.size());
  auto link = [&](int side) -> uint32_t {
    const uint32_t pick = random() % 20;
    if (pick < 9) return kFree;
    if (pick < 18) return kids[side][random() % kids[side].size()];
    const uint32_t damage[] = {0, sub, entries + 3, kids[1 - side].empty() ? 0 : kids[1 - side][0]};
    return damage[random() % 4];
  };
  for (int side = 0; side < 2; ++side) {
    if (kids[side].empty()) continue;
    Put32(bytes, b.EntryOffset(side ? sub : 0) + 76, kids[side][random() % kids[side].size()]);
    for (uint32_t k : kids[side]) {
      Put32(bytes, b.EntryOffset(k) + 68, link(side));
      Put32(bytes, b.EntryOffset(k) + 72, link(side));
    }
  }
  return bytes;
}

TEST(NameIndex, OpensTheFirstMatchOfThePreOrderWalkInEveryStorage) {
  std::mt19937 random(1234);
  for (int round = 0; round < 200; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    std::vector<std::string> names;
    const std::vector<uint8_t> bytes = RandomDocument(random, &names);
    names.push_back("missing");
    names.push_back("");
    DocumentFile file(bytes);
    void *root = orxOpenStorage(file.stream(), "");
    ASSERT_NE(root, nullptr);
    std::vector<void *> storages{root};
    if (void *sub = orxOpenStorage(root, "SUB")) storages.push_back(sub);
    for (void *storage : storages) {
      const std::vector<Child> listed = Listed(storage);
      for (const std::string &name : names) {
        int64_t expected = -1;
        for (const Child &child : listed) {
          if (stricmp(child.name.c_str(), name.c_str()) == 0) {
            expected = child.entry;
            break;
          }
        }
        // Streams only: a storage's entry opens as a stream of size 0.
        if (expected == 1) expected = -16;
        EXPECT_EQ(EntryOf(orxOpenStream(storage, name.c_str())), expected) << "'" << name << "'";
        EXPECT_EQ(EntryOf(orxOpenStream(storage, name.c_str())), expected) << "'" << name << "', again";
      }
    }
    for (size_t i = storages.size(); i-- > 0;) orxCloseStorage(storages[i]);
  }
}

}  // namespace
