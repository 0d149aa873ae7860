// Compound documents, reading: open the root of a document held in memory (or
// served by a host procedure that may misbehave), list every storage's
// children, open each stream and read it at random positions and sizes,
// descend into sub-storages, and open compound documents stored inside
// streams. Every read must stay inside its buffer and its stream, and must
// give exactly the bytes an independent model of its chain gives, or fail
// where the model meets damage: never repeated bytes of a chain that comes
// back to a sector, never a short count passed off as the end. A listing
// that reports no damage must have reached every link of its tree.
//   bytes 0-3  seed of the positions and sizes
//   byte 4     source: bit 0x40 procedure (low three bits: its quirk), else block
//   byte 5     the quirk's extra amount
//   rest       the document
#include <ibgp4/storage.h>

#include <algorithm>
#include <set>

#include "fuzz/fuzz_support.h"
#include "storage/storage.h"

namespace {

constexpr int kMaxDepth = 3;
constexpr int kMaxChildren = 24;
constexpr int kReadsPerStream = 6;
// Entries opened per input, over the whole walk: storages that contain
// themselves would otherwise make the walk open kMaxChildren^(kMaxDepth + 1)
// entries and slow the target to a crawl without reaching new code.
constexpr int kMaxOpened = 160;

struct Random {
  uint32_t state;
  uint32_t next() {
    state ^= state << 13;
    state ^= state >> 17;
    state ^= state << 5;
    return state;
  }
  uint32_t below(uint32_t n) { return n ? next() % n : 0; }
};

// The state of one input's walk: the random positions and sizes, and how
// many more entries it may open.
struct Walk {
  Random random;
  int openLeft = kMaxOpened;

  bool mayOpen() { return openLeft > 0 ? (--openLeft, true) : false; }
};

// The document's bytes as the source serves them, where they are known (the
// top-level document, not one stored inside a stream), and whether the
// source answers like a file (a read may then fail only on damage).
struct Source {
  const std::vector<uint8_t> *bytes;
  bool plain;
};

struct Child {
  std::string name;
  int32_t type;
  uint32_t size;
  uint32_t entry;
};

int32_t collect(intptr_t context, const char *name, int32_t type, uint32_t size, uint32_t entry) {
  auto *children = reinterpret_cast<std::vector<Child> *>(context);
  FUZZ_CHECK(name != nullptr);
  children->push_back(Child{name, type, size, entry});
  return children->size() >= kMaxChildren ? 1 : 0;
}

OrxStream *lock(void *handle) { return static_cast<OrxStream *>(GlobalLock(handle)); }

// The sectors of a chain up to its end or the first sector it visits again,
// at most `limit` of them; walked with a set of visited sectors.
std::vector<uint32_t> distinctChain(uint32_t start, const uint32_t *table, uint32_t entries, uint64_t limit) {
  std::vector<uint32_t> chain;
  std::vector<bool> seen(entries);
  for (uint32_t sector = start; sector < entries && !seen[sector] && chain.size() < limit; sector = table[sector]) {
    seen[sector] = true;
    chain.push_back(sector);
  }
  return chain;
}

// The independent model of one stream: the file offset at which each unit
// (sector or mini sector) of its data begins, -1 where none can be found.
struct StreamModel {
  uint32_t size = 0;
  uint32_t unit = 512;
  std::vector<int64_t> units;

  explicit StreamModel(void *stream) {
    const OrxStream *outer = lock(stream);
    const ProcCell *cell = static_cast<const ProcCell *>(GlobalLock(reinterpret_cast<void *>(outer->procInstance)));
    const OrxStream *inner = lock(cell->block);
    const uint32_t *fat = static_cast<const uint32_t *>(CellTable(inner->fatCell));
    const uint32_t *mini = static_cast<const uint32_t *>(CellTable(inner->miniFatCell));
    const uint32_t fatEntries = TableEntries(fat), miniEntries = TableEntries(mini);
    size = inner->entrySize;
    const bool regular = size > 4095;
    unit = regular ? 512 : 64;
    const uint64_t wanted = (uint64_t{size} + unit - 1) / unit;
    if (regular) {
      for (uint32_t sector : distinctChain(inner->entryStart, fat, fatEntries, wanted)) {
        units.push_back((int64_t{sector} + 1) * 512);
      }
      return;
    }
    const std::vector<uint32_t> miniStream = distinctChain(inner->miniStreamStart, fat, fatEntries, fatEntries);
    for (uint32_t m : distinctChain(inner->entryStart, mini, miniEntries, wanted)) {
      const uint32_t at = m / 8;
      units.push_back(at < miniStream.size() ? (int64_t{miniStream[at]} + 1) * 512 + m % 8 * 64 : -1);
    }
  }

  // What a read of `count` bytes at `from` must answer: the count, or -1
  // where a byte it needs lies behind damage or outside the file.
  int32_t expected(int32_t from, int32_t count, const Source &source) const {
    const int64_t n = from < 0 || static_cast<uint32_t>(from) >= size
                          ? 0
                          : std::min<int64_t>(count, int64_t{size} - from);
    for (int64_t p = from; p < from + n; ++p) {
      const uint64_t u = static_cast<uint64_t>(p) / unit;
      if (u >= units.size() || units[u] < 0) return -1;
      if (source.bytes && units[u] + p % unit >= static_cast<int64_t>(source.bytes->size())) return -1;
    }
    return static_cast<int32_t>(n);
  }

  uint8_t byteAt(int64_t p, const Source &source) const {
    return (*source.bytes)[static_cast<size_t>(units[static_cast<size_t>(p / unit)] + p % unit)];
  }
};

void explore(void *storage, Walk *walk, int depth, const Source &source);

void readStream(void *stream, const Child &child, bool first, Walk *walk, int depth, const Source &source) {
  Random *random = &walk->random;
  const StreamModel model(stream);
  const int32_t size = orxSeek(stream, 0, 2);
  FUZZ_CHECK(size >= 0);
  FUZZ_CHECK(static_cast<uint32_t>(size) == model.size || model.size > INT32_MAX);
  // The size the listing gave is the stream's, for the first of a name.
  FUZZ_CHECK(!first || child.type != ORX_ENTRY_STREAM || child.size == model.size);
  FUZZ_CHECK(orxSeek(stream, 0, 1) == size);
  for (int i = 0; i < kReadsPerStream; ++i) {
    const int32_t origin = static_cast<int32_t>(random->below(3));
    const int32_t offset = static_cast<int32_t>(random->below(static_cast<uint32_t>(size) + 600)) - 300;
    const int32_t at = orxSeek(stream, offset, origin);
    FUZZ_CHECK(at >= -1 && at <= size);
    const int32_t from = orxSeek(stream, 0, 1);
    FUZZ_CHECK(from >= 0 && from <= size);
    const int32_t count = static_cast<int32_t>(random->below(5000));
    // Exactly count bytes, so that a read past the request shows.
    std::vector<uint8_t> buffer(static_cast<size_t>(count) + 1);
    const int32_t n = orxRead(stream, buffer.data() + 1, count);
    const int32_t want = model.expected(from, count, source);
    // A read gives every byte asked for below the stream's size, or fails:
    // it fails where the model meets damage, and on a misbehaving source.
    FUZZ_CHECK(n == want || (n == -1 && !(source.bytes && source.plain)));
    const int32_t now = orxSeek(stream, 0, 1);
    FUZZ_CHECK(now == (n > 0 ? from + n : from));
    if (n > 0 && source.bytes) {
      for (int32_t k = 0; k < n; ++k) FUZZ_CHECK(buffer[1 + static_cast<size_t>(k)] == model.byteAt(from + k, source));
    }
  }
  // A document stored inside the stream.
  if (depth < kMaxDepth && random->below(3) == 0 && walk->mayOpen()) {
    orxSeek(stream, 0, 0);
    void *inner = orxOpenStorage(stream, "Root Entry");
    if (inner) {
      explore(inner, walk, depth + 1, Source{nullptr, false});
      FUZZ_CHECK(orxCloseStorage(inner) == 0);
    }
  }
}

// A listing that reports no damage reached its whole tree: every sibling
// link of a reported child leads to another reported child, each child but
// the top is reached by exactly one of them, and the top by none.
void checkListing(void *storage, const std::vector<Child> &children, int32_t listed) {
  std::set<uint32_t> reported;
  for (const Child &child : children) reported.insert(child.entry);
  FUZZ_CHECK(reported.size() == children.size());  // no entry twice
  const OrxStream *block = lock(storage);
  const DirectoryCache *cache = HeaderCache(block->header);
  if (listed < 0 || children.size() >= static_cast<size_t>(kMaxChildren) || !cache || !cache->loaded) return;
  if (children.empty()) {
    FUZZ_CHECK(block->childEntry == kNoStream);
    return;
  }
  FUZZ_CHECK(reported.count(block->childEntry) == 1);
  std::vector<uint32_t> incoming;
  for (uint32_t entry : reported) {
    FUZZ_CHECK(entry < cache->entryCount);
    for (uint32_t link : {cache->entries[entry].leftSibling, cache->entries[entry].rightSibling}) {
      FUZZ_CHECK(link == kNoStream || reported.count(link) == 1);
      if (link != kNoStream) incoming.push_back(link);
    }
  }
  std::sort(incoming.begin(), incoming.end());
  FUZZ_CHECK(std::adjacent_find(incoming.begin(), incoming.end()) == incoming.end());
  FUZZ_CHECK(incoming.size() + 1 == reported.size());
  FUZZ_CHECK(!std::binary_search(incoming.begin(), incoming.end(), block->childEntry));
}

void explore(void *storage, Walk *walk, int depth, const Source &source) {
  Random *random = &walk->random;
  std::vector<Child> children;
  const int32_t listed = orxListStorage(storage, collect, reinterpret_cast<intptr_t>(&children));
  FUZZ_CHECK(listed == -1 || listed == static_cast<int32_t>(children.size()));
  checkListing(storage, children, listed);
  for (const Child &child : children) {
    if (!walk->mayOpen()) return;
    if (void *stream = orxOpenStream(storage, child.name.c_str())) {
      // Names need not be unique; only the first of a name is reached.
      bool first = true;
      for (const Child &other : children) {
        if (&other == &child) break;
        if (stricmp(other.name.c_str(), child.name.c_str()) == 0) first = false;
      }
      readStream(stream, child, first, walk, depth, source);
      orxCloseStream(stream);
    }
    if (depth < kMaxDepth && (child.type == ORX_ENTRY_STORAGE || random->below(8) == 0) && walk->mayOpen()) {
      if (void *sub = orxOpenStorage(storage, child.name.c_str())) {
        explore(sub, walk, depth + 1, source);
        FUZZ_CHECK(orxCloseStorage(sub) == 0);
      }
    }
  }
}

void readDocument(void *stream, Walk *walk, const Source &source) {
  if (!stream) return;
  void *root = orxOpenStorage(stream, "Root Entry");
  if (!root) return;
  explore(root, walk, 0, source);
  FUZZ_CHECK(orxCloseStorage(root) == 0);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  fuzz::Input in(data, size);
  Walk walk;
  walk.random.state = in.u32() | 1;
  const uint8_t how = in.byte();
  const uint8_t extra = in.byte();
  const std::vector<uint8_t> document = in.rest();

  if (how & 0x40) {
    fuzz::HostSource source(document, how & 7, extra);
    OrxSource descriptor = {};
    descriptor.owner = source.Instance();
    descriptor.proc = &fuzz::HostSource::Proc;
    void *stream = orxOpen(nullptr, &descriptor, ORX_MODE_READ);
    FUZZ_CHECK(stream != nullptr);
    readDocument(stream, &walk, Source{&document, (how & 7) == fuzz::HostSource::kPlain});
    orxClose(stream);
  } else {
    fuzz::MemoryStream stream(document);
    FUZZ_CHECK(stream.get() != nullptr);
    readDocument(stream.get(), &walk, Source{&document, true});
  }
  return 0;
}
