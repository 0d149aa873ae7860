// Compound documents, writing: a script of create, write, seek and close
// operations decoded from the input builds a document in a growing memory
// block; the document is then opened and every stream read back and compared
// byte for byte with what the script wrote (writes overwrite or extend at the
// position, positions are kept between 0 and the stream's size).
//   byte 0   bit 0: leave the handles open for the root's close to finish
//   then     operations, one byte each and their arguments:
//            0, 1 create a stream (byte: storage), 2 create a storage (byte:
//            parent), 3, 4 write (byte: stream, 2 bytes: count, byte: seed),
//            5 seek (byte: stream, byte: origin, 2 bytes: offset), 6 close a
//            stream (byte: stream), 7 a write of 1 to 3 bytes (byte: stream)
#include <ibgp4/storage.h>

#include "fuzz/fuzz_support.h"

namespace {

constexpr size_t kMaxOperations = 96;

struct Storage {
  void *handle;
  std::vector<std::string> path;  // names from the root down
};

struct Stream {
  void *handle;  // 0 once closed
  size_t storage;
  std::string name;
  std::vector<uint8_t> data;
  int32_t position = 0;
};

// Writes into a memory block that grows; its data address lives in `data`.
struct Document {
  void *data = nullptr;
  void *stream = nullptr;
  Document() {
    void *block = GlobalAlloc(GMEM_ORX, 512);
    data = GlobalLock(block);
    OrxSource target = {};
    target.owner = reinterpret_cast<intptr_t>(&data);
    target.blockSize = 512;
    target.growBy = 4096;
    stream = orxOpen(nullptr, &target, ORX_MODE_CREATE | ORX_MODE_WRITE);
  }
  ~Document() { GlobalFree(GlobalHandle(data)); }
};

void readBack(Document *doc, const std::vector<Storage> &storages, const std::vector<Stream> &streams) {
  // The block holds the document, the terminator written at its close and
  // zeros; a reading open takes exactly the document.
  void *data = doc->data;
  OrxSource source = {};
  source.owner = reinterpret_cast<intptr_t>(&data);
  source.blockSize = static_cast<intptr_t>(GlobalSize(GlobalHandle(data)));
  void *file = orxOpen(nullptr, &source, ORX_MODE_READ);
  FUZZ_CHECK(file != nullptr);
  void *root = orxOpenStorage(file, "Root Entry");
  FUZZ_CHECK(root != nullptr);
  for (const Stream &s : streams) {
    std::vector<void *> opened;
    void *storage = root;
    for (const std::string &name : storages[s.storage].path) {
      storage = orxOpenStorage(storage, name.c_str());
      FUZZ_CHECK(storage != nullptr);
      opened.push_back(storage);
    }
    void *in = orxOpenStream(storage, s.name.c_str());
    FUZZ_CHECK(in != nullptr);
    FUZZ_CHECK(orxSeek(in, 0, 2) == static_cast<int32_t>(s.data.size()));
    FUZZ_CHECK(orxSeek(in, 0, 0) == 0);
    std::vector<uint8_t> back(s.data.size() + 1);
    FUZZ_CHECK(orxRead(in, back.data(), static_cast<int32_t>(back.size())) == static_cast<int32_t>(s.data.size()));
    back.pop_back();
    FUZZ_CHECK(back == s.data);
    orxCloseStream(in);
    for (auto it = opened.rbegin(); it != opened.rend(); ++it) FUZZ_CHECK(orxCloseStorage(*it) == 0);
  }
  FUZZ_CHECK(orxCloseStorage(root) == 0);
  orxClose(file);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  fuzz::Input in(data, size);
  const bool leaveOpen = in.byte() & 1;
  Document doc;
  FUZZ_CHECK(doc.stream != nullptr);
  void *root = orxCreateStorage(doc.stream, nullptr, "Root Entry");
  FUZZ_CHECK(root != nullptr);

  std::vector<Storage> storages = {{root, {}}};
  std::vector<Stream> streams;
  std::vector<size_t> open;  // indices of open streams
  int names = 0;
  for (size_t op = 0; op < kMaxOperations && !in.empty(); ++op) {
    const uint8_t code = in.byte() % 8;
    if (code <= 2) {
      const size_t parent = in.byte() % storages.size();
      // Unique names, so that a case-blind search finds exactly one entry.
      const std::string name = (code == 2 ? "Dir" : (names % 3 ? "s" : "S")) + std::to_string(names);
      ++names;
      if (code == 2) {
        void *sub = orxCreateStorage(doc.stream, storages[parent].handle, name.c_str());
        FUZZ_CHECK(sub != nullptr);
        std::vector<std::string> path = storages[parent].path;
        path.push_back(name);
        storages.push_back({sub, path});
      } else {
        void *s = orxCreateStream(storages[parent].handle, name.c_str());
        FUZZ_CHECK(s != nullptr);
        streams.push_back({s, parent, name, {}, 0});
        open.push_back(streams.size() - 1);
      }
      continue;
    }
    if (open.empty()) continue;
    const size_t which = in.byte() % open.size();
    Stream &s = streams[open[which]];
    if (code == 3 || code == 4 || code == 7) {
      const int32_t count = code == 7 ? 1 + in.byte() % 3 : in.u16() % 9000;
      const uint8_t seed = in.byte();
      std::vector<uint8_t> bytes(static_cast<size_t>(count));
      for (int32_t i = 0; i < count; ++i) bytes[i] = static_cast<uint8_t>(seed + i * 31 + (i >> 9));
      FUZZ_CHECK(orxWrite(s.handle, bytes.empty() ? nullptr : bytes.data(), count) == count);
      if (s.data.size() < static_cast<size_t>(s.position + count)) s.data.resize(s.position + count);
      std::copy(bytes.begin(), bytes.end(), s.data.begin() + s.position);
      s.position += count;
    } else if (code == 5) {
      const int32_t origin = in.byte() % 3;
      const int32_t offset = static_cast<int16_t>(in.u16());
      const int64_t length = static_cast<int64_t>(s.data.size());
      int64_t target = origin == 0 ? offset : origin == 1 ? s.position + int64_t{offset} : length - offset;
      if (target < 0) target = 0;
      if (target > length) target = length;
      FUZZ_CHECK(orxSeek(s.handle, offset, origin) == target);
      s.position = static_cast<int32_t>(target);
    } else {
      orxCloseStream(s.handle);
      s.handle = nullptr;
      open.erase(open.begin() + static_cast<long>(which));
    }
  }

  if (!leaveOpen) {
    for (size_t i : open) orxCloseStream(streams[i].handle);
    for (size_t i = storages.size(); i-- > 1;) FUZZ_CHECK(orxCloseStorage(storages[i].handle) == 0);
  }
  FUZZ_CHECK(orxCloseStorage(root) == 0);
  if (leaveOpen) {
    // The root's close finished them; the handles can still be closed.
    for (size_t i : open) orxCloseStream(streams[i].handle);
    for (size_t i = storages.size(); i-- > 1;) FUZZ_CHECK(orxCloseStorage(storages[i].handle) == 0);
  }
  FUZZ_CHECK(orxClose(doc.stream) == 0);
  readBack(&doc, storages, streams);
  return 0;
}
