// Streams for the tests of typed values, records and lines: memory streams
// over blocks from GlobalAlloc, and a procedure stream that records the
// writes it is given and can be told to refuse.
#pragma once

#include <ibgp4/platform.h>
#include <ibgp4/streams.h>

#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace formats_test {

using Bytes = std::vector<uint8_t>;

// A memory stream on a movable block. Reading streams hold `data` laid out
// by the block convention (data, 0xFF, zeros); writing streams start empty
// and grow. The object owns the block and closes the stream when it dies.
class MemoryStream {
 public:
  static constexpr int32_t kRead = 0;
  static constexpr int32_t kWrite = 0x1001;

  explicit MemoryStream(const Bytes &data = {}, int32_t mode = kRead) {
    const uint32_t size = static_cast<uint32_t>(data.size()) + 8;
    block_ = GlobalAlloc(GMEM_ORX, size);
    address_ = GlobalLock(block_);
    if (!data.empty()) std::memcpy(address_, data.data(), data.size());
    if (mode == kRead) static_cast<uint8_t *>(address_)[data.size()] = 0xFF;
    OrxSource source{};
    source.owner = reinterpret_cast<intptr_t>(&address_);
    source.blockSize = size;
    source.growBy = mode == kRead ? 0 : 64;
    handle_ = orxOpen(nullptr, &source, mode);
  }
  MemoryStream(const MemoryStream &) = delete;
  MemoryStream &operator=(const MemoryStream &) = delete;
  ~MemoryStream() {
    if (handle_) orxClose(handle_);
    GlobalFree(GlobalHandle(address_));
  }

  void *handle() const { return handle_; }
  int32_t position() const { return orxSeek(handle_, 0, 1); }

  // The stream's data, from offset 0 to its length; the position is kept.
  Bytes contents() const {
    const int32_t here = orxSeek(handle_, 0, 1);
    const int32_t length = orxSeek(handle_, 0, 2);
    const uint8_t *data = static_cast<const uint8_t *>(address_);
    Bytes bytes(data, data + (length > 0 ? length : 0));
    orxSeek(handle_, here, 0);
    return bytes;
  }

 private:
  void *block_ = nullptr;
  void *address_ = nullptr;
  void *handle_ = nullptr;
};

// A scratch file holding `data`, removed when the object dies.
class TempFile {
 public:
  explicit TempFile(const Bytes &data = {}) {
    char name[] = "/tmp/ibgp4-formats-XXXXXX";
    const int fd = mkstemp(name);
    path_ = name;
    if (fd >= 0) {
      if (!data.empty() && write(fd, data.data(), data.size()) != static_cast<ssize_t>(data.size())) {
        path_.clear();
      }
      close(fd);
    }
  }
  TempFile(const TempFile &) = delete;
  TempFile &operator=(const TempFile &) = delete;
  ~TempFile() { std::remove(path_.c_str()); }

  const char *path() const { return path_.c_str(); }

  Bytes contents() const {
    Bytes bytes;
    if (FILE *f = std::fopen(path_.c_str(), "rb")) {
      int c;
      while ((c = std::fgetc(f)) != EOF) bytes.push_back(static_cast<uint8_t>(c));
      std::fclose(f);
    }
    return bytes;
  }

 private:
  std::string path_;
};

// A procedure stream (opened with mode -1) that accepts `acceptedWrites`
// writes and then answers every further write with `refusal`.
class RecordingStream {
 public:
  explicit RecordingStream(int acceptedWrites = 1 << 30, int32_t refusal = 0)
      : accepted_(acceptedWrites), refusal_(refusal) {
    OrxSource source{};
    source.proc = &RecordingStream::procedure;
    source.instance = reinterpret_cast<intptr_t>(this);
    handle_ = orxOpen(nullptr, &source, -1);
  }
  RecordingStream(const RecordingStream &) = delete;
  RecordingStream &operator=(const RecordingStream &) = delete;
  ~RecordingStream() {
    if (handle_) orxClose(handle_);
  }

  void *handle() const { return handle_; }
  const Bytes &written() const { return written_; }
  const std::vector<intptr_t> &writeSizes() const { return sizes_; }

 private:
  static intptr_t procedure(intptr_t instance, int32_t operation, intptr_t a, intptr_t b) {
    RecordingStream *self = reinterpret_cast<RecordingStream *>(instance);
    if (operation != ORX_PROC_WRITE || b <= 0) return 0;
    self->sizes_.push_back(b);
    if (static_cast<int>(self->sizes_.size()) > self->accepted_) return self->refusal_;
    const uint8_t *source = reinterpret_cast<const uint8_t *>(a);
    self->written_.insert(self->written_.end(), source, source + b);
    return b;
  }

  int accepted_;
  int32_t refusal_;
  void *handle_ = nullptr;
  Bytes written_;
  std::vector<intptr_t> sizes_;
};

}  // namespace formats_test
