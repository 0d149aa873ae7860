// Helpers shared by the stream tests: scratch files, a counting FILE * built
// with fopencookie, and access to a stream's control block.
#pragma once

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <ibgp4/platform.h>
#include <ibgp4/streams.h>

#include "support/patterns.h"
#include "support/temp_dir.h"

namespace streamtest {

// Each call takes another lock on the handle and none is released here. The pointer is good only
// while the stream is open.
inline OrxStream *block(void *stream) { return static_cast<OrxStream *>(GlobalLock(stream)); }

using ibgp4_test::NonZeroPattern;
using ibgp4_test::TempDir;

// A missing file also reads as empty; use fileSize, which gives -1 for it, to tell the two apart.
inline std::vector<unsigned char> contents(const std::string &path) {
  std::vector<unsigned char> bytes;
  FILE *f = std::fopen(path.c_str(), "rb");
  if (!f) return bytes;
  // An int keeps EOF distinct from a data byte of 0xFF.
  int c;
  while ((c = std::getc(f)) != EOF) bytes.push_back(static_cast<unsigned char>(c));
  std::fclose(f);
  return bytes;
}

inline long fileSize(const std::string &path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 ? static_cast<long>(st.st_size) : -1;
}

// An in-memory file behind an unbuffered FILE *, recording every transfer and
// positioning that reaches it, and able to fail reads, writes or seeks.
struct CookieFile {
  std::vector<unsigned char> data;
  long position = 0;
  int reads = 0, writes = 0, seeks = 0;
  size_t bytesWritten = 0;
  std::vector<long> writeOffsets;
  bool failReads = false, failWrites = false, failSeeks = false;
  FILE *file = nullptr;

  explicit CookieFile(std::vector<unsigned char> initial = {}) : data(std::move(initial)) {
    cookie_io_functions_t io{};
    io.read = [](void *c, char *buf, size_t size) -> ssize_t {
      auto *self = static_cast<CookieFile *>(c);
      ++self->reads;
      if (self->failReads) return -1;
      if (self->position >= static_cast<long>(self->data.size())) return 0;
      const size_t n = std::min(size, self->data.size() - static_cast<size_t>(self->position));
      std::memcpy(buf, self->data.data() + self->position, n);
      self->position += static_cast<long>(n);
      return static_cast<ssize_t>(n);
    };
    io.write = [](void *c, const char *buf, size_t size) -> ssize_t {
      auto *self = static_cast<CookieFile *>(c);
      ++self->writes;
      if (self->failWrites) return -1;
      self->writeOffsets.push_back(self->position);
      if (self->data.size() < self->position + size) self->data.resize(self->position + size);
      std::memcpy(self->data.data() + self->position, buf, size);
      self->position += static_cast<long>(size);
      self->bytesWritten += size;
      return static_cast<ssize_t>(size);
    };
    io.seek = [](void *c, off64_t *offset, int whence) -> int {
      auto *self = static_cast<CookieFile *>(c);
      ++self->seeks;
      if (self->failSeeks) return -1;
      long base = whence == SEEK_SET ? 0 : whence == SEEK_CUR ? self->position : static_cast<long>(self->data.size());
      if (base + *offset < 0) return -1;
      self->position = base + static_cast<long>(*offset);
      *offset = self->position;
      return 0;
    };
    file = fopencookie(this, "w+", io);
    setvbuf(file, nullptr, _IONBF, 0);
  }
  ~CookieFile() {
    if (file) std::fclose(file);
  }
  void resetCounts() { reads = writes = seeks = 0; bytesWritten = 0; writeOffsets.clear(); }
};

// Opens a caller's FILE * as a borrowed stream (mode -1).
inline void *wrap(FILE *file) {
  // The zeroed descriptor has no procedure, which leaves the FILE * as the source. The caller
  // still has to close that file.
  OrxSource source{};
  source.file = file;
  return orxOpen(nullptr, &source, ORX_MODE_BORROW);
}

}  // namespace streamtest
