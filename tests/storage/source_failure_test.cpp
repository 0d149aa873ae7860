// Documents read through a host's stream procedure whose reads or seeks fail
// at chosen places, documents whose tables lead past the end of the file or
// into a sector cut short, and the calls refused for handles they do not
// take. A failed read is never taken for the end of the file: what it cut
// short is not kept, and a later call reads again once the source is back.
#include "storage/helpers.h"

#include <cstring>
#include <functional>
#include <map>
#include <set>

#include "storage/storage.h"

using namespace cfbtest;

namespace {

// A document in memory served by a host procedure. A read or seek that
// touches [failFrom, failTo) fails while `failures` is above 0 (each failure
// takes one), as a source that loses a read and then recovers.
struct FlakySource {
  std::vector<uint8_t> bytes;
  int64_t position = 0;
  int64_t failFrom = -1, failTo = -1;
  int failures = 0;
  bool failSeeks = false;
  int reads = 0;

  bool Fails(int64_t from, int64_t to) {
    if (failures <= 0 || to <= failFrom || from >= failTo) return false;
    --failures;
    return true;
  }
  static intptr_t Proc(intptr_t instance, int32_t operation, intptr_t a, intptr_t b) {
    FlakySource *f = reinterpret_cast<FlakySource *>(instance);
    switch (operation) {
      case ORX_PROC_OPEN: return instance;
      case ORX_PROC_READ: {
        ++f->reads;
        if (!f->failSeeks && f->Fails(f->position, f->position + b)) return -1;
        const int64_t left = std::max<int64_t>(0, static_cast<int64_t>(f->bytes.size()) - f->position);
        const int64_t n = std::min<int64_t>(b, left);
        if (n > 0) std::memcpy(reinterpret_cast<void *>(a), f->bytes.data() + f->position, static_cast<size_t>(n));
        f->position += n;
        return static_cast<intptr_t>(n);
      }
      case ORX_PROC_SEEK: {
        const int32_t offset = *reinterpret_cast<const int32_t *>(a);
        const int64_t base = b == 0 ? 0 : b == 1 ? f->position : static_cast<int64_t>(f->bytes.size());
        if (f->failSeeks && b == 0 && f->Fails(base + offset, base + offset + 1)) return -1;
        // Like a read-only file: nothing past the end.
        if (base + offset < 0 || base + offset > static_cast<int64_t>(f->bytes.size())) return -1;
        f->position = base + offset;
        return static_cast<intptr_t>(f->position);
      }
      case ORX_PROC_CLOSE: return 0;
      default: return -1;
    }
  }
  void *Open() {
    OrxSource source{};
    source.owner = reinterpret_cast<intptr_t>(this);
    source.proc = &FlakySource::Proc;
    return orxOpen(nullptr, &source, ORX_MODE_READ);
  }
};

// Ten streams below the root: a directory of three sectors.
struct TenStreams {
  Builder b;
  std::vector<uint8_t> bytes;
  std::set<std::string> names;
  TenStreams() {
    for (int i = 0; i < 10; ++i) {
      names.insert("s" + std::to_string(i));
      b.Stream(0, "s" + std::to_string(i), Pattern(100, i));
    }
    bytes = b.Build();
  }
  int64_t DirectorySector(uint32_t k) const { return static_cast<int64_t>(b.EntryOffset(4 * k)); }
};

// Plain header without caches: every walk reads entries from the file, small
// streams walk the mini-stream's chain.
void DropCaches(void *root) {
  OrxStream *block = Block(root);
  void *plain = orxPtrGlobalAlloc(sizeof(CompoundHeader));
  std::memcpy(plain, block->header, sizeof(CompoundHeader));
  FreeHeader(block->header);
  block->header = plain;
}

}  // namespace

TEST(StorageSourceFailure, AFailedDirectoryReadIsNotKeptAndTheNextCallReadsAgain) {
  const TenStreams doc;
  struct Case {
    const char *what;
    bool seeks;
    uint32_t sector;
  } cases[] = {
      {"a read of the last directory sector", false, 2},
      {"a read of the second directory sector", false, 1},
      {"a seek to the last directory sector", true, 2},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    FlakySource source;
    source.bytes = doc.bytes;
    source.failFrom = doc.DirectorySector(c.sector);
    source.failTo = source.failFrom + 512;
    source.failSeeks = c.seeks;
    source.failures = 1;
    void *stream = source.Open();
    ASSERT_NE(stream, nullptr);
    // The open meets the failure while it loads the directory, and finds the
    // root entry in the file itself.
    void *root = orxOpenStorage(stream, "");
    ASSERT_NE(root, nullptr);
    EXPECT_EQ(source.failures, 0) << "the failure was not met";
    // The first search after the failed load loads the directory again.
    EXPECT_EQ(StreamBytes(root, "s9"), Pattern(100, 9));
    const Listed listed = List(root);
    EXPECT_EQ(listed.result, 10);
    EXPECT_EQ(listed.names, doc.names);
    // Loaded now: a second listing reads nothing.
    const int reads = source.reads;
    EXPECT_EQ(List(root).result, 10);
    EXPECT_EQ(source.reads, reads);
    orxCloseStorage(root);
    orxClose(stream);
  }
}

TEST(StorageSourceFailure, ADirectoryCutShortByTheFileEndIsLoadedOnce) {
  // The directory's last sector lies past the end of the file, or only its
  // first 200 bytes are in it: entries there cannot be reached, and the
  // directory, loaded once, is not read again. The tree's right half hangs
  // from s8 (entry 9), below it s6, s7 and s9 (entries 7, 8 and 10).
  const TenStreams doc;
  const uint32_t lastDirectory = Get32(doc.bytes, 48) + 2;
  const uint32_t fatSector = Get32(doc.bytes, 76);
  for (const size_t tail : {size_t{0}, size_t{300}}) {
    SCOPED_TRACE(tail);
    FlakySource source;
    source.bytes = doc.bytes;
    // Without a tail, a sector one past the end, where no seek goes.
    const uint32_t past = static_cast<uint32_t>(source.bytes.size() / 512 - (tail ? 1 : 0));
    // Entry 4 * 2 - 1 = 7 links the directory's second sector to a new last one.
    Put32(source.bytes, (fatSector + 1) * 512 + 4 * (lastDirectory - 1), past);
    if (tail) {
      source.bytes.resize(source.bytes.size() + tail);
      std::memcpy(&source.bytes[(past + 1) * 512], &doc.bytes[(lastDirectory + 1) * 512], tail);
    }
    void *stream = source.Open();
    void *root = orxOpenStorage(stream, "");
    ASSERT_NE(root, nullptr);
    const Listed listed = List(root);
    EXPECT_EQ(listed.result, -1);
    // Entries 8 and 9 fit in the 300 bytes; entry 10 does not.
    EXPECT_EQ(listed.names.count("s8"), tail ? 1u : 0u);
    EXPECT_EQ(listed.names.count("s7"), tail ? 1u : 0u);
    EXPECT_EQ(listed.names.count("s9"), 0u);
    EXPECT_EQ(listed.names.count("s0"), 1u);
    const int reads = source.reads;
    List(root);
    EXPECT_EQ(source.reads, reads);
    // Without the cache, the entries are read from the file with the same
    // outcome.
    DropCaches(root);
    const Listed again = List(root);
    EXPECT_EQ(again.result, -1);
    EXPECT_EQ(again.names, listed.names);
    EXPECT_EQ(orxOpenStream(root, "s9"), nullptr);
    orxCloseStorage(root);
    orxClose(stream);
  }
}

TEST(StorageSourceFailure, DamagedDifatListsAreRefused) {
  // A header that counts 110 FAT sectors: the 110th is named by a DIFAT
  // sector. The file is long enough to hold them.
  Builder b;
  b.Stream(0, "data", Pattern(60000, 1));
  const std::vector<uint8_t> good = b.Build();
  struct Case {
    const char *what;
    uint32_t difatCount;
    size_t tail;  // bytes of the DIFAT sector in the file (512 or fewer, at its end)
  } cases[] = {
      {"no DIFAT sector for the 110th FAT sector", 0, 512},
      {"a DIFAT sector cut before its FAT sector number", 1, 2},
      {"a DIFAT sector cut before its next-sector number", 1, 6},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<uint8_t> bytes = good;
    const uint32_t difat = static_cast<uint32_t>(bytes.size() / 512 - 1);
    bytes.resize(bytes.size() + c.tail, 0);
    Put32(bytes, 44, 110);
    Put32(bytes, 68, difat);
    Put32(bytes, 72, c.difatCount);
    FlakySource source;
    source.bytes = bytes;
    void *stream = source.Open();
    EXPECT_EQ(orxOpenStorage(stream, ""), nullptr);
    orxClose(stream);
  }
}

TEST(StorageSourceFailure, RootSearchMatchesTheNameWhenEntryZeroIsNoRoot) {
  Builder b;
  b.Stream(0, "a", Pattern(10, 1));
  std::vector<uint8_t> bytes = b.Build();
  bytes[b.EntryOffset(0) + 66] = 1;  // a storage, not a root
  DocumentFile file(bytes);
  EXPECT_EQ(orxOpenStorage(file.stream(), "Other"), nullptr);
  void *root = orxOpenStorage(file.stream(), "root entry");
  ASSERT_NE(root, nullptr);
  EXPECT_EQ(StreamBytes(root, "a"), Pattern(10, 1));
  orxCloseStorage(root);
}

TEST(StorageSourceFailure, LinksAndSizesBeyondWhatADocumentHolds) {
  Builder b;
  b.Stream(0, "small", Pattern(3000, 2));
  b.Stream(0, "large", Pattern(5000, 1));
  const std::vector<uint8_t> good = b.Build();
  const size_t rootEntry = b.EntryOffset(0);
  // A link to an entry number no directory of a 2 GiB file can hold.
  {
    std::vector<uint8_t> bytes = good;
    const uint32_t top = Get32(bytes, rootEntry + 76);
    Put32(bytes, b.EntryOffset(top) + 68, 0x01000000);
    Put32(bytes, b.EntryOffset(top) + 72, 0x01000000);
    DocumentFile file(bytes);
    void *root = orxOpenStorage(file.stream(), "");
    ASSERT_NE(root, nullptr);
    const Listed listed = List(root);
    EXPECT_EQ(listed.result, -1);
    EXPECT_EQ(listed.names.size(), 1u);
    orxCloseStorage(root);
  }
  // A stream that claims 4 GiB: positions stop at 2^31 - 1.
  {
    std::vector<uint8_t> bytes = good;
    Put32(bytes, b.EntryOffset(2) + 120, 0xFFFFFFF0);
    DocumentFile file(bytes);
    void *root = orxOpenStorage(file.stream(), "");
    void *s = orxOpenStream(root, "large");
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(orxSeek(s, 0, 2), 0x7FFFFFFF);
    orxCloseStream(s);
    orxCloseStorage(root);
  }
  // A mini-stream whose first sector lies outside the FAT: small streams
  // fail to read, with and without the mini-stream's index; reading the
  // root storage itself (the mini-stream's bytes) fails on that storage.
  for (const bool cached : {true, false}) {
    SCOPED_TRACE(cached ? "with the index" : "without the index");
    std::vector<uint8_t> bytes = good;
    Put32(bytes, rootEntry + 116, 0x00FFFFF0);
    DocumentFile file(bytes);
    void *root = orxOpenStorage(file.stream(), "");
    ASSERT_NE(root, nullptr);
    if (!cached) DropCaches(root);
    void *s = orxOpenStream(root, "small");
    ASSERT_NE(s, nullptr);
    uint8_t buffer[100];
    EXPECT_EQ(orxRead(s, buffer, 100), -1);
    orxCloseStream(s);
    EXPECT_EQ(orxRead(root, buffer, 100), -1);
    EXPECT_EQ(Block(root)->errorState, -1);
    orxCloseStorage(root);
  }
  // Without the index, a mini-stream chain that ends early fails the read
  // of the mini sectors behind its end, and only those.
  {
    Builder cut;
    cut.Stream(0, "small", Pattern(3000, 2));
    cut.Stream(0, "large", Pattern(5000, 1));
    cut.fatOverrides[10] = kEnd;
    DocumentFile file(cut.Build());
    void *root = orxOpenStorage(file.stream(), "");
    ASSERT_NE(root, nullptr);
    DropCaches(root);
    void *s = orxOpenStream(root, "small");
    std::vector<uint8_t> buffer(512);
    const std::vector<uint8_t> want = Pattern(3000, 2);
    EXPECT_EQ(orxRead(s, buffer.data(), 512), 512);
    EXPECT_EQ(buffer, std::vector<uint8_t>(want.begin(), want.begin() + 512));
    EXPECT_EQ(orxRead(s, buffer.data(), 64), -1);
    orxCloseStream(s);
    orxCloseStorage(root);
  }
}

TEST(StorageSourceFailure, CallsOnHandlesTheyDoNotTakeAreRefused) {
  Builder b;
  const uint32_t folder = b.Storage(0, "Folder");
  b.Stream(folder, "inner", Pattern(10, 3));
  b.Stream(0, "small", Pattern(300, 2));
  const std::vector<uint8_t> bytes = b.Build();
  DocumentFile file(bytes);
  void *root = orxOpenStorage(file.stream(), "");
  ASSERT_NE(root, nullptr);
  uint8_t buffer[16] = {};

  // No name finds no entry.
  EXPECT_EQ(orxOpenStream(root, nullptr), nullptr);
  EXPECT_EQ(orxOpenStorage(root, nullptr), nullptr);
  // The document procedure: only its own operations and an instance.
  EXPECT_EQ(docProc(0, ORX_PROC_READ, reinterpret_cast<intptr_t>(buffer), 16), -1);
  for (const int32_t operation : {0, 6, 7, 99}) EXPECT_EQ(docProc(1, operation, 0, 0), -1) << operation;
  // The entry calls on no block, no buffer or no count.
  EXPECT_EQ(docRead(nullptr, buffer, 16), 0);
  EXPECT_EQ(docRead(root, nullptr, 16), 0);
  EXPECT_EQ(docRead(root, buffer, 0), 0);
  EXPECT_EQ(docRead(root, buffer, -5), 0);
  EXPECT_EQ(docWrite(root, buffer, 16), 0);
  EXPECT_EQ(docSeek(nullptr, 0, 0), -1);
  EXPECT_EQ(docClose(nullptr), -1);
  EXPECT_EQ(orxDocWriteToFAT(root), 0);
  EXPECT_EQ(orxDocWriteToMiniFAT(root), 0);
  EXPECT_EQ(orxDocWriteToFAT(nullptr), 0);
  EXPECT_EQ(orxDocWriteToMiniFAT(nullptr), 0);
  // Chains with no unit, or a start outside the table.
  uint32_t *table = static_cast<uint32_t *>(orxPtrGlobalAlloc(4 * sizeof(uint32_t)));
  ASSERT_NE(table, nullptr);
  const uint32_t chain[4] = {1, kEnd, kFree, kFree};
  std::memcpy(table, chain, sizeof chain);
  EXPECT_EQ(orxGetSect(0, 600, 0, table), kEnd);
  EXPECT_EQ(orxGetSect(0, 600, 512, table), 1u);
  EXPECT_EQ(orxGetSect(7, 0, 512, table), 7u);
  EXPECT_EQ(orxGetEndSect(0, table), 1u);
  orxPtrGlobalFree(table);

  // A seek through a stream's procedure needs the offset.
  void *s = orxOpenStream(root, "small");
  ASSERT_NE(s, nullptr);
  OrxStream *outer = Block(s);
  EXPECT_EQ(outer->proc(outer->procInstance, ORX_PROC_SEEK, 0, 0), -1);
  EXPECT_EQ(orxRead(s, buffer, 0), 0);
  orxCloseStream(s);

  // A read storage is no place for a created document, nor does it take
  // writes: those go to its file, opened for reading.
  EXPECT_EQ(orxCreateStorage(root, nullptr, "Root Entry"), nullptr);
  EXPECT_EQ(orxCreateStorage(nullptr, nullptr, "Root Entry"), nullptr);
  EXPECT_EQ(orxCreateStream(root, "new"), nullptr);
  EXPECT_EQ(orxListStorage(nullptr, nullptr, 0), -1);
  EXPECT_EQ(orxCloseStorage(nullptr), -1);
  // docClose of a storage frees it, and answers -1: it is not a stream.
  void *sub = orxOpenStorage(root, "Folder");
  ASSERT_NE(sub, nullptr);
  EXPECT_EQ(StreamBytes(sub, "inner"), Pattern(10, 3));
  EXPECT_EQ(docClose(sub), -1);
  // The root storage reads the mini-stream (its own entry's data); a read of
  // 0 bytes reads nothing.
  // The mini-stream: "inner" in its mini sector, then "small".
  std::vector<uint8_t> mini = Pattern(10, 3);
  mini.resize(64, 0);
  const std::vector<uint8_t> small = Pattern(300, 2);
  mini.insert(mini.end(), small.begin(), small.end());
  EXPECT_EQ(orxRead(root, buffer, 0), 0);
  EXPECT_EQ(orxRead(root, buffer, 16), 16);
  EXPECT_EQ(std::vector<uint8_t>(buffer, buffer + 16), std::vector<uint8_t>(mini.begin(), mini.begin() + 16));
  // A refill of its window goes to its file and leaves its reads in place.
  FillOrxIOBuf(root);
  EXPECT_EQ(orxRead(root, buffer, 16), 16);
  EXPECT_EQ(std::vector<uint8_t>(buffer, buffer + 16), std::vector<uint8_t>(mini.begin() + 16, mini.begin() + 32));
  // Writes to the read storage go to its file, opened for reading: they
  // never reach it.
  orxWrite(root, buffer, 16);
  EXPECT_EQ(FlushOrxIO(root), -1);
  orxCloseStorage(root);
  // The file is as it was.
  std::vector<uint8_t> after(bytes.size());
  std::FILE *f = std::fopen(file.path().c_str(), "rb");
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(std::fread(after.data(), 1, after.size(), f), after.size());
  std::fclose(f);
  EXPECT_EQ(after, bytes);
}

TEST(StorageSourceFailure, TablesAndEntriesThatSayLessThanTheyHold) {
  Builder b;
  b.Stream(0, "large", Pattern(70000, 1));
  b.Stream(0, "small", Pattern(100, 2));
  const std::vector<uint8_t> good = b.Build();
  // A stream whose size is one sector short of 4096 bytes but whose chain
  // goes on for 137 sectors: exactly its first 4096 bytes read.
  {
    std::vector<uint8_t> bytes = good;
    Put32(bytes, b.EntryOffset(1) + 120, 4096);
    DocumentFile file(bytes);
    void *root = orxOpenStorage(file.stream(), "");
    ASSERT_NE(root, nullptr);
    const std::vector<uint8_t> want = Pattern(70000, 1);
    EXPECT_EQ(StreamBytes(root, "large"), std::vector<uint8_t>(want.begin(), want.begin() + 4096));
    orxCloseStorage(root);
  }
  // A header that counts no MiniFAT sector but names a first one: the
  // MiniFAT is empty, and small streams cannot be read.
  {
    std::vector<uint8_t> bytes = good;
    Put32(bytes, 64, 0);
    DocumentFile file(bytes);
    void *root = orxOpenStorage(file.stream(), "");
    ASSERT_NE(root, nullptr);
    void *s = orxOpenStream(root, "small");
    ASSERT_NE(s, nullptr);
    uint8_t buffer[100];
    EXPECT_EQ(orxRead(s, buffer, 100), -1);
    orxCloseStream(s);
    EXPECT_EQ(StreamBytes(root, "large"), Pattern(70000, 1));
    orxCloseStorage(root);
  }
  // A child of type root is listed like a storage: without a size.
  {
    std::vector<uint8_t> bytes = good;
    bytes[b.EntryOffset(2) + 66] = 5;
    DocumentFile file(bytes);
    void *root = orxOpenStorage(file.stream(), "");
    ASSERT_NE(root, nullptr);
    std::map<std::string, std::pair<int32_t, uint32_t>> seen;
    EXPECT_EQ(orxListStorage(
                  root,
                  [](intptr_t context, const char *name, int32_t type, uint32_t size, uint32_t) -> int32_t {
                    (*reinterpret_cast<std::map<std::string, std::pair<int32_t, uint32_t>> *>(context))[name] = {type,
                                                                                                              size};
                    return 0;
                  },
                  reinterpret_cast<intptr_t>(&seen)),
              2);
    EXPECT_EQ(seen["small"], std::make_pair(int32_t{5}, uint32_t{0}));
    EXPECT_EQ(seen["large"], std::make_pair(int32_t{2}, uint32_t{70000}));
    orxCloseStorage(root);
  }
}
