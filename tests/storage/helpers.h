// Helpers of the storage tests: documents written to scratch files and opened
// as streams, and whole-stream reads.
#pragma once

#include <gtest/gtest.h>

#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <set>
#include <string>
#include <vector>

#include <ibgp4/platform.h>
#include <ibgp4/storage.h>
#include <ibgp4/streams.h>

#include "storage/cfb_builder.h"

namespace cfbtest {

inline OrxStream *Block(void *handle) { return static_cast<OrxStream *>(GlobalLock(handle)); }

// A document in a scratch file, opened with orxOpen by name; closes the
// stream and removes the file when it dies.
class DocumentFile {
 public:
  explicit DocumentFile(const std::vector<uint8_t> &bytes) {
    char name[] = "/tmp/ibgp4-storage-XXXXXX";
    const int fd = mkstemp(name);
    EXPECT_GE(fd, 0);
    path_ = name;
    if (fd >= 0) {
      if (!bytes.empty()) {
        EXPECT_EQ(write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
      }
      close(fd);
    }
    stream_ = orxOpen(path_.c_str(), nullptr, ORX_MODE_READ);
    EXPECT_NE(stream_, nullptr);
  }
  ~DocumentFile() {
    if (stream_) orxClose(stream_);
    unlink(path_.c_str());
  }
  DocumentFile(const DocumentFile &) = delete;
  DocumentFile &operator=(const DocumentFile &) = delete;

  void *stream() const { return stream_; }
  const std::string &path() const { return path_; }

 private:
  std::string path_;
  void *stream_ = nullptr;
};

// Everything left in a stream, read in pieces of `piece` bytes.
inline std::vector<uint8_t> ReadAll(void *stream, int32_t piece = 4096) {
  std::vector<uint8_t> out;
  std::vector<uint8_t> buffer(piece);
  for (;;) {
    const int32_t got = orxRead(stream, buffer.data(), piece);
    if (got <= 0) break;
    out.insert(out.end(), buffer.begin(), buffer.begin() + got);
  }
  return out;
}

// The bytes of the stream `name` in `storage`; sets *found.
inline std::vector<uint8_t> StreamBytes(void *storage, const char *name, bool *found = nullptr,
                                        int32_t piece = 4096) {
  void *s = orxOpenStream(storage, name);
  if (found) *found = s != nullptr;
  if (!s) return {};
  std::vector<uint8_t> bytes = ReadAll(s, piece);
  orxCloseStream(s);
  return bytes;
}

// The names a listing of a storage's children reports, and its result.
struct Listed {
  int32_t result;
  std::set<std::string> names;
};
inline Listed List(void *storage) {
  Listed listed{0, {}};
  listed.result = orxListStorage(
      storage,
      [](intptr_t context, const char *name, int32_t, uint32_t, uint32_t) -> int32_t {
        reinterpret_cast<Listed *>(context)->names.insert(name);
        return 0;
      },
      reinterpret_cast<intptr_t>(&listed));
  return listed;
}

}  // namespace cfbtest
