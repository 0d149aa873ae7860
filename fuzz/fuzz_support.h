// Helpers shared by the fuzz targets: a reader that takes typed values off the
// fuzzer's input, movable blocks holding bytes as a host hands a file, read
// streams over such blocks, and host stream procedures that behave or do not.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <ibgp4/platform.h>
#include <ibgp4/streams.h>

// A property every input must keep; a violation aborts, which libFuzzer
// reports as a crash and the replay test as a failure.
#define FUZZ_CHECK(condition)                                                        \
  do {                                                                               \
    if (!(condition)) {                                                              \
      std::fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #condition); \
      std::abort();                                                                  \
    }                                                                                \
  } while (0)

namespace fuzz {

// Takes values off the front of the input; past its end every value is 0.
class Input {
 public:
  Input(const uint8_t *data, size_t size) : data_(data), size_(size) {}

  bool empty() const { return used_ >= size_; }
  size_t left() const { return size_ - used_; }

  uint8_t byte() { return used_ < size_ ? data_[used_++] : 0; }
  uint16_t u16() { return static_cast<uint16_t>(byte() | byte() << 8); }
  uint32_t u32() { return static_cast<uint32_t>(u16()) | static_cast<uint32_t>(u16()) << 16; }
  int32_t i32() { return static_cast<int32_t>(u32()); }
  // A value from 0 to limit - 1 (limit at least 1).
  uint32_t below(uint32_t limit) { return limit ? u32() % limit : 0; }

  // Up to n bytes.
  std::vector<uint8_t> bytes(size_t n) {
    if (n > left()) n = left();
    std::vector<uint8_t> out(data_ + used_, data_ + used_ + n);
    used_ += n;
    return out;
  }
  std::vector<uint8_t> rest() { return bytes(left()); }

  // A string of up to max characters, ended by a zero byte in the input.
  std::string text(size_t max) {
    std::string out;
    while (!empty() && out.size() < max) {
      const char c = static_cast<char>(byte());
      if (c == '\0') break;
      out.push_back(c);
    }
    return out;
  }

 private:
  const uint8_t *data_;
  size_t size_;
  size_t used_ = 0;
};

// A movable block holding the bytes as the stream library expects a host's
// file in memory: the data, then one 0xFF terminator, so that every byte of
// the data (zeros at its end included) reads back.
inline void *FileBlock(const uint8_t *data, size_t size) {
  void *block = GlobalAlloc(GMEM_ORX, static_cast<uint32_t>(size + 1));
  if (!block) return nullptr;
  uint8_t *bytes = static_cast<uint8_t *>(GlobalLock(block));
  if (size) std::memcpy(bytes, data, size);
  bytes[size] = 0xFF;
  GlobalUnlock(block);
  return block;
}

// A read stream over a copy of the bytes in a movable block. The block and
// its owner variable live exactly as long as the stream.
class MemoryStream {
 public:
  MemoryStream(const uint8_t *data, size_t size, int32_t mode = ORX_MODE_READ)
      : block_(FileBlock(data, size)) {
    if (!block_) return;
    data_ = GlobalLock(block_);
    OrxSource source = {};
    source.owner = reinterpret_cast<intptr_t>(&data_);
    source.blockSize = static_cast<intptr_t>(GlobalSize(block_));
    stream_ = orxOpen(nullptr, &source, mode);
  }
  explicit MemoryStream(const std::vector<uint8_t> &bytes, int32_t mode = ORX_MODE_READ)
      : MemoryStream(bytes.data(), bytes.size(), mode) {}
  ~MemoryStream() {
    if (stream_) orxClose(stream_);
    if (block_) GlobalFree(block_);
  }
  MemoryStream(const MemoryStream &) = delete;
  MemoryStream &operator=(const MemoryStream &) = delete;

  void *get() const { return stream_; }

 private:
  void *block_ = nullptr;
  void *data_ = nullptr;
  void *stream_ = nullptr;
};

// A host stream procedure over a byte buffer. In its plain form it behaves
// like a file; a quirk makes it misbehave the way a careless host might: it
// claims more bytes than asked (never writing more than asked), answers with
// negative counts or seeks, or fails every call. The quirk byte comes from
// the fuzzer's input.
class HostSource {
 public:
  enum Quirk : uint8_t {
    kPlain = 0,
    kClaimsMore = 1,     // a read that delivers answers more than it delivered
    kNegative = 2,       // a read answers -extra - 1
    kFailsAlways = 3,    // every read and seek answers -1
    kShortReads = 4,     // a read delivers at most one byte
    kSeekLies = 5,       // a seek answers a position that is not the new one
    kLateClaims = 6,     // as kClaimsMore, from the extra-th read on
    kLateFails = 7,      // as kFailsAlways, from the extra-th read or seek on
    kQuirks = 8
  };

  HostSource(std::vector<uint8_t> bytes, uint8_t quirk, uint8_t extra)
      : data(std::move(bytes)), quirk(static_cast<Quirk>(quirk % kQuirks)), extra(extra) {}

  static intptr_t Proc(intptr_t instance, int32_t operation, intptr_t a, intptr_t b) {
    HostSource *self = reinterpret_cast<HostSource *>(instance);
    if (!self) return -1;
    switch (operation) {
      case ORX_PROC_OPEN:
        return instance;
      case ORX_PROC_READ:
        return self->Read(reinterpret_cast<uint8_t *>(a), b);
      case ORX_PROC_SEEK:
        return self->Seek(*reinterpret_cast<const int32_t *>(a), b);
      case ORX_PROC_CLOSE:
        return 0;
      default:
        return -1;
    }
  }
  intptr_t Instance() { return reinterpret_cast<intptr_t>(this); }

  std::vector<uint8_t> data;
  size_t position = 0;
  Quirk quirk;
  uint8_t extra;
  int calls = 0;

 private:
  // True once the late quirks apply.
  bool late() { return ++calls > extra; }

  intptr_t Read(uint8_t *to, intptr_t count) {
    if (quirk == kFailsAlways || (quirk == kLateFails && late())) return -1;
    if (count <= 0) return 0;
    size_t left = position < data.size() ? data.size() - position : 0;
    size_t n = left < static_cast<size_t>(count) ? left : static_cast<size_t>(count);
    if (quirk == kShortReads && n > 1) n = 1;
    if (n) std::memcpy(to, data.data() + position, n);
    position += n;
    if (quirk == kClaimsMore && n > 0) return static_cast<intptr_t>(n) + extra + 1;
    if (quirk == kLateClaims && late() && n > 0) return static_cast<intptr_t>(n) + 1 + (extra & 7) * 64;
    if (quirk == kNegative && n == 0) return -static_cast<intptr_t>(extra) - 1;
    return static_cast<intptr_t>(n);
  }
  intptr_t Seek(int32_t offset, intptr_t origin) {
    if (quirk == kFailsAlways || (quirk == kLateFails && late())) return -1;
    const int64_t base = origin == 0 ? 0
                         : origin == 1 ? static_cast<int64_t>(position)
                                       : static_cast<int64_t>(data.size());
    if (origin < 0 || origin > 2 || base + offset < 0 || base + offset > INT32_MAX) return -1;
    position = static_cast<size_t>(base + offset);
    if (quirk == kSeekLies) return static_cast<intptr_t>(position) + extra + 1;
    if (quirk == kNegative) return -static_cast<intptr_t>(extra) - 2;
    return static_cast<intptr_t>(position);
  }
};

}  // namespace fuzz
