// Compound documents, reading: open the root of a document held in memory (or
// served by a host procedure that may misbehave), list every storage's
// children, open each stream and read it at random positions and sizes,
// descend into sub-storages, and open compound documents stored inside
// streams. Every read must stay inside its buffer and its stream.
//   bytes 0-3  seed of the positions and sizes
//   byte 4     source: bit 0x40 procedure (low three bits: its quirk), else block
//   byte 5     the quirk's extra amount
//   rest       the document
#include <ibgp4/storage.h>

#include "fuzz/fuzz_support.h"

namespace {

constexpr int kMaxDepth = 3;
constexpr int kMaxChildren = 24;
constexpr int kReadsPerStream = 6;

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

struct Child {
  std::string name;
  int32_t type;
  uint32_t size;
};

int32_t collect(intptr_t context, const char *name, int32_t type, uint32_t size, uint32_t) {
  auto *children = reinterpret_cast<std::vector<Child> *>(context);
  FUZZ_CHECK(name != nullptr);
  children->push_back(Child{name, type, size});
  return children->size() >= kMaxChildren ? 1 : 0;
}

void explore(void *storage, Random *random, int depth);

void readStream(void *stream, uint32_t listedSize, Random *random, int depth) {
  const int32_t size = orxSeek(stream, 0, 2);
  FUZZ_CHECK(size >= 0);
  FUZZ_CHECK(static_cast<uint32_t>(size) == listedSize || listedSize > INT32_MAX);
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
    FUZZ_CHECK(n >= -1 && n <= count && n <= size - from);
    const int32_t now = orxSeek(stream, 0, 1);
    FUZZ_CHECK(now >= from && now <= size);
  }
  // A document stored inside the stream.
  if (depth < kMaxDepth && random->below(3) == 0) {
    orxSeek(stream, 0, 0);
    void *inner = orxOpenStorage(stream, "Root Entry");
    if (inner) {
      explore(inner, random, depth + 1);
      FUZZ_CHECK(orxCloseStorage(inner) == 0);
    }
  }
}

void explore(void *storage, Random *random, int depth) {
  std::vector<Child> children;
  const int32_t listed = orxListStorage(storage, collect, reinterpret_cast<intptr_t>(&children));
  FUZZ_CHECK(listed == static_cast<int32_t>(children.size()));
  for (const Child &child : children) {
    if (void *stream = orxOpenStream(storage, child.name.c_str())) {
      // Names need not be unique; only the first of a name is reached.
      bool first = true;
      for (const Child &other : children) {
        if (&other == &child) break;
        if (stricmp(other.name.c_str(), child.name.c_str()) == 0) first = false;
      }
      readStream(stream, first ? child.size : static_cast<uint32_t>(orxSeek(stream, 0, 2)), random, depth);
      orxCloseStream(stream);
    }
    if (depth < kMaxDepth && (child.type == ORX_ENTRY_STORAGE || random->below(8) == 0)) {
      if (void *sub = orxOpenStorage(storage, child.name.c_str())) {
        explore(sub, random, depth + 1);
        FUZZ_CHECK(orxCloseStorage(sub) == 0);
      }
    }
  }
}

void readDocument(void *stream, Random *random) {
  if (!stream) return;
  void *root = orxOpenStorage(stream, "Root Entry");
  if (!root) return;
  explore(root, random, 0);
  FUZZ_CHECK(orxCloseStorage(root) == 0);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  fuzz::Input in(data, size);
  Random random{in.u32() | 1};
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
    readDocument(stream, &random);
    orxClose(stream);
  } else {
    fuzz::MemoryStream stream(document);
    FUZZ_CHECK(stream.get() != nullptr);
    readDocument(stream.get(), &random);
  }
  return 0;
}
