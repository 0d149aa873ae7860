// Support of the writer tests: documents written to scratch files through
// the library, the expected bytes of a document laid out by hand, and a small
// independent parser of written documents.
#pragma once

#include <gtest/gtest.h>

#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include <ibgp4/platform.h>
#include <ibgp4/storage.h>
#include <ibgp4/streams.h>

#include "storage/cfb_builder.h"

namespace writertest {

// Special sector values and little-endian access, shared with the document
// builder of the reading tests.
using cfbtest::kDifMark;
using cfbtest::kEnd;
using cfbtest::kFatMark;
using cfbtest::kFree;
using cfbtest::Get16;
using cfbtest::Get32;
using cfbtest::Put16;
using cfbtest::Put32;

using ibgp4_test::Pattern;

inline std::vector<uint8_t> FileBytes(const std::string &path) {
  // A file that cannot be opened gives an empty vector, not an error, so the failure shows up in
  // the caller's comparison.
  std::ifstream in(path, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline std::string ScratchPath(const char *stem) {
  std::string name = std::string("/tmp/ibgp4-") + stem + "-XXXXXX";
  // mkstemp overwrites the X characters in place, so it needs a writable, null-terminated copy.
  // The empty file it creates stays on disk, and whoever asked for the path must unlink it.
  std::vector<char> buffer(name.begin(), name.end());
  buffer.push_back('\0');
  const int fd = mkstemp(buffer.data());
  if (fd >= 0) close(fd);
  return buffer.data();
}

// A document written through the library into a scratch file.
class WrittenDocument {
 public:
  WrittenDocument() : path_(ScratchPath("writer")) {
    stream_ = orxOpen(path_.c_str(), nullptr, 0x1001);
    // EXPECT rather than ASSERT, because the ASSERT macros return from the function and cannot be
    // used in a constructor.
    EXPECT_NE(stream_, nullptr);
    root_ = orxCreateStorage(stream_, nullptr, "Root Entry");
    EXPECT_NE(root_, nullptr);
  }
  ~WrittenDocument() {
    // Closes only what Finish() has not closed already, the root before the stream it was created
    // on.
    if (root_) orxCloseStorage(root_);
    if (stream_) orxClose(stream_);
    unlink(path_.c_str());
  }
  // A copy would close the same handles and unlink the same file a second time.
  WrittenDocument(const WrittenDocument &) = delete;
  WrittenDocument &operator=(const WrittenDocument &) = delete;

  void *stream() const { return stream_; }
  void *root() const { return root_; }
  const std::string &path() const { return path_; }

  // A stream with these bytes, written in pieces of `piece` and closed.
  void AddStream(void *storage, const char *name, const std::vector<uint8_t> &data, size_t piece = 1000) {
    void *s = orxCreateStream(storage, name);
    ASSERT_NE(s, nullptr) << name;
    // `piece` must be at least 1, or the loop would not advance. With the default, 2500 bytes go
    // out as 1000, 1000 and 500, so writes do not line up with 512-byte sectors. Empty data makes
    // no write at all: the stream is just created and closed.
    for (size_t at = 0; at < data.size(); at += piece) {
      const size_t n = std::min(piece, data.size() - at);
      ASSERT_EQ(orxWrite(s, data.data() + at, static_cast<int32_t>(n)), static_cast<int32_t>(n));
    }
    orxCloseStream(s);
  }

  // Commits and closes; the file's bytes.
  std::vector<uint8_t> Finish(int32_t *result = nullptr) {
    // Closing the root commits the document, so it comes before closing the stream, and the file
    // is read only after both. Both handles become null so that the destructor leaves them alone;
    // call this once, and do not use root() or stream() afterwards.
    const int32_t r = orxCloseStorage(root_);
    root_ = nullptr;
    if (result) *result = r;
    EXPECT_EQ(orxClose(stream_), 0);
    stream_ = nullptr;
    return FileBytes(path_);
  }

 private:
  std::string path_;
  void *stream_ = nullptr;
  void *root_ = nullptr;
};

// The bytes a document should have, laid out sector by sector by hand.
class ExpectedDocument {
 public:
  // The extra 512 bytes are the header in front of sector 0: five sectors make 3072 bytes.
  // Whatever a test does not lay out is expected to be zero, including unused directory slots and
  // the padding after data.
  explicit ExpectedDocument(uint32_t sectors) : bytes((sectors + 1) * 512, 0) {
    static const uint8_t signature[8] = {0xD0, 0xCF, 0x11, 0xE0, 0xA1, 0xB1, 0x1A, 0xE1};
    std::memcpy(&bytes[0], signature, 8);
    Put16(bytes, 24, 0x3E);
    Put16(bytes, 26, 3);
    Put16(bytes, 28, 0xFFFE);
    // 9 and 6 are the powers of two of the 512-byte sector and the 64-byte mini sector; 4096 below
    // is the stream size from which regular sectors are used.
    Put16(bytes, 30, 9);
    Put16(bytes, 32, 6);
    Put32(bytes, 56, 4096);
  }
  size_t At(uint32_t sector, uint32_t offset = 0) const { return (sector + 1) * 512 + offset; }

  // `fatCount` is separate from `slots` because they can differ: the small layouts count 1 FAT
  // sector but list two, the second being the spare. Slots not listed stay zero, not kFree. There
  // is room for 109; the last one ends at byte 512.
  void Header(uint32_t fatCount, uint32_t firstDirectory, uint32_t firstMiniFat, uint32_t miniFatCount,
              uint32_t firstDifat, uint32_t difatCount, const std::vector<uint32_t> &slots) {
    Put32(bytes, 44, fatCount);
    Put32(bytes, 48, firstDirectory);
    Put32(bytes, 60, firstMiniFat);
    Put32(bytes, 64, miniFatCount);
    Put32(bytes, 68, firstDifat);
    Put32(bytes, 72, difatCount);
    for (size_t i = 0; i < slots.size(); ++i) Put32(bytes, 76 + 4 * i, slots[i]);
  }
  // A directory entry in slot `slot` (0 to 3) of directory sector `sector`.
  void Entry(uint32_t sector, uint32_t slot, const std::string &name, uint8_t type, uint32_t left,
             uint32_t right, uint32_t child, uint32_t start, uint32_t size) {
    static const uint8_t rootClass[16] = {0x70, 0xAE, 0x7B, 0xEA, 0x3B, 0xFB, 0xCD, 0x11,
                                          0xA9, 0x03, 0x00, 0xAA, 0x00, 0x51, 0x0E, 0xA3};
    static const uint8_t storageClass[16] = {0x01, 0x08, 0x02, 0x00, 0x00, 0x00, 0x00, 0x00,
                                             0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46};
    const size_t e = At(sector, slot * 128);
    // Names are plain ASCII here: each character fills the low byte of a 16-bit unit and the high
    // byte stays zero. The length below is in bytes and includes the terminator, so "Root Entry"
    // gives 22.
    for (size_t i = 0; i < name.size(); ++i) bytes[e + 2 * i] = static_cast<uint8_t>(name[i]);
    Put16(bytes, e + 64, static_cast<uint32_t>((name.size() + 1) * 2));
    bytes[e + 66] = type;
    bytes[e + 67] = type == 1 ? 1 : 0;
    Put32(bytes, e + 68, left);
    Put32(bytes, e + 72, right);
    Put32(bytes, e + 76, child);
    if (type == 5) std::memcpy(&bytes[e + 80], rootClass, 16);
    if (type == 1) std::memcpy(&bytes[e + 80], storageClass, 16);
    Put32(bytes, e + 116, start);
    Put32(bytes, e + 120, size);
  }
  // A table sector (FAT, MiniFAT): all free, then the given entries.
  void Table(uint32_t sector, const std::map<uint32_t, uint32_t> &entries, uint32_t first = 0) {
    std::memset(&bytes[At(sector)], 0xFF, 512);
    for (const auto &e : entries) {
      // `entries` may describe the whole table while one sector holds 128 of them, beginning at
      // `first`. With `first` 256, entry 300 lands at offset 176 and entry 100 is skipped.
      if (e.first >= first && e.first < first + 128) Put32(bytes, At(sector, 4 * (e.first - first)), e.second);
    }
  }
  void Data(uint32_t sector, uint32_t offset, const uint8_t *data, size_t n) {
    // Data longer than a sector runs on into the following ones, so a stream whose sectors are not
    // adjacent needs one call per run.
    std::memcpy(&bytes[At(sector, offset)], data, n);
  }

  std::vector<uint8_t> bytes;
};

// Chain entries: sector i links to i + 1 for i in [first, last), last ends.
inline void Chain(std::map<uint32_t, uint32_t> &table, uint32_t first, uint32_t last) {
  // `last` is inclusive: 2 and 5 give 2→3, 3→4, 4→5 and 5→kEnd. Equal arguments make a chain of
  // one sector. Other entries are kept, so several chains can share a map.
  for (uint32_t i = first; i < last; ++i) table[i] = i + 1;
  table[last] = kEnd;
}

// Where two files first differ, for messages.
inline std::string FirstDifference(const std::vector<uint8_t> &a, const std::vector<uint8_t> &b) {
  // Equal sizes are settled first, so the loop can index both vectors.
  if (a.size() != b.size()) return "sizes " + std::to_string(a.size()) + " and " + std::to_string(b.size());
  for (size_t i = 0; i < a.size(); ++i) {
    if (a[i] != b[i]) {
      char text[96];
      // The header is reported as sector -1; byte 600 is sector 0, offset 88.
      std::snprintf(text, sizeof text, "byte %zu (sector %ld offset %zu): %02X, expected %02X", i,
                    static_cast<long>(i / 512) - 1, i % 512, a[i], b[i]);
      return text;
    }
  }
  return "none";
}

// A small parser of version 3 documents, independent of the library.
struct ParsedEntry {
  std::string name;
  uint8_t type = 0;
  uint32_t left = kFree, right = kFree, child = kFree, start = kFree, size = 0;
  uint16_t nameLength = 0;
};

// The constructor does all the parsing, in the order the parts depend on each other: the list of
// FAT sectors, the FAT, the directory, the MiniFAT and the mini-stream. The methods then only look
// things up. Check `valid` before using `entries`.
class ParsedDocument {
 public:
  explicit ParsedDocument(std::vector<uint8_t> file) : bytes(std::move(file)) {
    if (bytes.size() < 512 || bytes[0] != 0xD0 || bytes[7] != 0xE1) return;
    const uint32_t fatCount = Get32(bytes, 44);
    std::vector<uint32_t> list;
    for (uint32_t i = 0; i < fatCount && i < 109; ++i) list.push_back(Get32(bytes, 76 + 4 * i));
    uint32_t difat = Get32(bytes, 68);
    for (uint32_t d = 0; d < Get32(bytes, 72) && list.size() < fatCount; ++d) {
      // The header lists up to 109 FAT sectors; the rest come from DIFAT sectors of 127 numbers
      // each, whose last word links to the next. A count of 111 takes two from the first DIFAT
      // sector.
      for (uint32_t i = 0; i < 127 && list.size() < fatCount; ++i) list.push_back(Word(difat, 4 * i));
      difat = Word(difat, 508);
    }
    for (uint32_t s : list) {
      // Appending in list order makes the index into `fat` equal to the sector number it
      // describes.
      for (uint32_t i = 0; i < 128; ++i) fat.push_back(Word(s, 4 * i));
    }
    std::vector<uint8_t> dir = ChainBytes(Get32(bytes, 48), fat, 512, nullptr);
    for (size_t at = 0; at + 128 <= dir.size(); at += 128) {
      ParsedEntry e;
      e.nameLength = Get16(dir, at + 64);
      // Stops before the terminator: a length of 4 yields one character, and 0, as in padding
      // slots, yields none. The limit of 62 keeps a bad length inside the name field.
      for (uint32_t i = 0; i + 2 < e.nameLength && i < 62; i += 2) e.name.push_back(static_cast<char>(dir[at + i]));
      e.type = dir[at + 66];
      e.left = Get32(dir, at + 68);
      e.right = Get32(dir, at + 72);
      e.child = Get32(dir, at + 76);
      e.start = Get32(dir, at + 116);
      e.size = Get32(dir, at + 120);
      entries.push_back(e);
    }
    std::vector<uint8_t> miniBytes = ChainBytes(Get32(bytes, 60), fat, 512, nullptr);
    for (size_t at = 0; at + 4 <= miniBytes.size(); at += 4) miniFat.push_back(Get32(miniBytes, at));
    // The root entry's chain holds the mini-stream. It is kept in whole sectors, not cut to the
    // root's size.
    if (!entries.empty()) miniStream = ChainBytes(entries[0].start, fat, 512, nullptr);
    valid = !entries.empty();
  }

  // The data of entry k, through the FAT or the mini-stream.
  std::vector<uint8_t> Data(uint32_t k) const {
    const ParsedEntry &e = entries[k];
    std::vector<uint8_t> data = e.size >= 4096 ? ChainBytes(e.start, fat, 512, nullptr)
                                               : ChainBytes(e.start, miniFat, 64, &miniStream);
    // Cuts off the sector padding. A chain that is too short is returned as it is, so that
    // comparing it with the expected data fails.
    if (data.size() >= e.size) data.resize(e.size);
    return data;
  }

  // Children of entry k in tree order (in-order walk of the sibling tree).
  std::vector<uint32_t> Children(uint32_t k) const {
    std::vector<uint32_t> out;
    InOrder(entries[k].child, &out, 0);
    return out;
  }

  // path -> entry number, for every entry below the root ("a/b/c").
  std::map<std::string, uint32_t> Paths() const {
    std::map<std::string, uint32_t> out;
    AddPaths(0, "", &out, 0);
    return out;
  }

  std::vector<uint8_t> bytes;
  std::vector<uint32_t> fat, miniFat;
  std::vector<uint8_t> miniStream;
  std::vector<ParsedEntry> entries;
  bool valid = false;

 private:
  uint32_t Word(uint32_t sector, uint32_t offset) const {
    // Widened before adding 1, since kFree + 1 would wrap to 0 in 32 bits and read from the
    // header.
    const size_t at = (size_t{sector} + 1) * 512 + offset;
    return at + 4 <= bytes.size() ? Get32(bytes, at) : kFree;
  }
  std::vector<uint8_t> ChainBytes(uint32_t start, const std::vector<uint32_t> &table, uint32_t unit,
                                  const std::vector<uint8_t> *within) const {
    std::vector<uint8_t> out;
    // kEnd and kFree lie beyond any table, so they end the walk; an empty stream starting at kFree
    // gives no bytes. The step count ends chains that loop.
    for (uint32_t s = start, steps = 0; s < table.size() && steps <= table.size(); s = table[s], ++steps) {
      const std::vector<uint8_t> &source = within ? *within : bytes;
      // Mini sectors count from the start of the mini-stream, regular ones from after the header:
      // mini sector 2 is at byte 128, sector 2 at byte 1536.
      const size_t at = within ? size_t{s} * unit : (size_t{s} + 1) * unit;
      if (at + unit > source.size()) break;
      out.insert(out.end(), source.begin() + at, source.begin() + at + unit);
    }
    return out;
  }
  void InOrder(uint32_t k, std::vector<uint32_t> *out, int depth) const {
    // A missing link is kFree and fails the range check. The depth limit bounds the recursion if
    // links loop, yet leaves room for the one-sided trees that sorted names produce.
    if (k >= entries.size() || depth > 10000) return;
    InOrder(entries[k].left, out, depth + 1);
    out->push_back(k);
    InOrder(entries[k].right, out, depth + 1);
  }
  void AddPaths(uint32_t k, const std::string &prefix, std::map<std::string, uint32_t> *out, int depth) const {
    if (depth > 64) return;
    for (uint32_t c : Children(k)) {
      const std::string path = prefix + entries[c].name;
      (*out)[path] = c;
      // Only storages (type 1) have children to descend into.
      if (entries[c].type == 1) AddPaths(c, path + "/", out, depth + 1);
    }
  }
};

}  // namespace writertest
