// Builds compound documents byte by byte for the storage tests, with every
// sector number known, so that a test can damage exactly one link.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "support/patterns.h"

namespace cfbtest {

// Assembles a compound document in memory from a flat list of entries and returns it as one byte
// vector. Storage and Stream append entries and return their index, which later calls take as the
// parent; nothing is laid out until Build runs. Build places the parts in a fixed order, so that a
// part's first sector is known before the entry or header that refers to it is written. The sector
// list and the FAT grow in step, so an index in one is the index in the other.
constexpr uint32_t kFree = 0xFFFFFFFFu;
constexpr uint32_t kEnd = 0xFFFFFFFEu;
constexpr uint32_t kFatMark = 0xFFFFFFFDu;
constexpr uint32_t kDifMark = 0xFFFFFFFCu;

inline void Put16(std::vector<uint8_t> &b, size_t at, uint32_t v) {
  b[at] = static_cast<uint8_t>(v);
  b[at + 1] = static_cast<uint8_t>(v >> 8);
}
inline void Put32(std::vector<uint8_t> &b, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + i] = static_cast<uint8_t>(v >> (8 * i));
}
inline uint32_t Get32(const std::vector<uint8_t> &b, size_t at) {
  return b[at] | b[at + 1] << 8 | b[at + 2] << 16 | static_cast<uint32_t>(b[at + 3]) << 24;
}
inline uint16_t Get16(const std::vector<uint8_t> &b, size_t at) {
  return static_cast<uint16_t>(b[at] | b[at + 1] << 8);
}

using ibgp4_test::Pattern;

struct Entry {
  std::string name;
  uint8_t type = 0;  // 1 storage, 2 stream, 5 root
  uint32_t parent = 0;
  std::vector<uint8_t> data;
  // These are directory indices, not sector numbers; kFree here means no link.
  uint32_t left = kFree, right = kFree, child = kFree;
  uint32_t start = kFree, size = 0;
  // Any value from 0 up replaces the computed name length; a negative one leaves it as (characters
  // + 1) * 2.
  int nameLengthOverride = -1;
};

// Lays out: data sectors of large streams, the mini-stream, the directory,
// the MiniFAT, the FAT and, when needed, the DIFAT.
class Builder {
 public:
  // The root takes index 0, so 0 as a parent means the top level, and Build stores the
  // mini-stream's start and size in entries[0].
  Builder() {
    Entry root;
    root.name = "Root Entry";
    root.type = 5;
    entries.push_back(root);
  }

  uint32_t Storage(uint32_t parent, const std::string &name) { return Add(parent, name, 1, {}); }
  uint32_t Stream(uint32_t parent, const std::string &name, const std::vector<uint8_t> &data) {
    return Add(parent, name, 2, data);
  }

  // Builds the file. Sector numbers of the parts are left in the members.
  std::vector<uint8_t> Build() {
    sectors.clear();
    fat.clear();
    // Large streams.
    for (auto &e : entries) {
      if (e.type == 2) e.size = static_cast<uint32_t>(e.data.size());
      // 4096 is also the cut-off written at header offset 56, which tells a reader whether start
      // counts 512-byte sectors or 64-byte mini-sectors. The two must agree.
      if (e.type == 2 && e.data.size() >= 4096) e.start = Chain(e.data);
    }
    // Small streams in the mini-stream.
    std::vector<uint8_t> mini;
    std::vector<uint32_t> minifat;
    for (auto &e : entries) {
      if (e.type != 2 || e.data.size() >= 4096 || e.data.empty()) {
        if (e.type == 2 && e.data.empty()) e.start = emptyStart;
        continue;
      }
      const uint32_t first = static_cast<uint32_t>(minifat.size());
      const size_t n = (e.data.size() + 63) / 64;
      // Links are indices into the whole MiniFAT. A 200-byte stream after a 10-byte one has first
      // = 1 and n = 4, and pushes 2, 3, 4 and kEnd.
      for (size_t i = 0; i < n; ++i) minifat.push_back(i + 1 < n ? first + i + 1 : kEnd);
      mini.insert(mini.end(), e.data.begin(), e.data.end());
      // Padding to a whole mini-sector keeps index * 64 as the offset of the next stream; the
      // 10-byte stream above fills 64 bytes.
      mini.resize(minifat.size() * 64, 0);
      e.start = first;
    }
    if (!mini.empty()) {
      entries[0].start = Chain(mini);
      entries[0].size = static_cast<uint32_t>(mini.size());
    }
    // Links, starts and sizes must all be final before the directory is encoded, since EncodeEntry
    // copies them into its bytes.
    LinkTrees();
    // Directory.
    std::vector<uint8_t> dir((entries.size() + 3) / 4 * 512, 0);
    for (size_t k = 0; k < entries.size(); ++k) EncodeEntry(entries[k], &dir[k * 128]);
    firstDirectory = Chain(dir);
    // MiniFAT.
    miniFatCount = 0;
    firstMiniFat = kEnd;
    for (auto &o : miniFatOverrides) {
      // Keys beyond the used entries are ignored, so an override never makes the table grow.
      if (o.first < minifat.size()) minifat[o.first] = o.second;
    }
    if (!minifat.empty()) {
      std::vector<uint8_t> bytes((minifat.size() + 127) / 128 * 512, 0xFF);
      for (size_t i = 0; i < minifat.size(); ++i) {
        for (int j = 0; j < 4; ++j) bytes[i * 4 + j] = static_cast<uint8_t>(minifat[i] >> (8 * j));
      }
      firstMiniFat = Chain(bytes);
      miniFatCount = static_cast<uint32_t>(bytes.size() / 512);
    }
    // FAT and DIFAT sectors: find counts that cover every sector.
    uint32_t fatCount = 1, difatCount = 0;
    // FAT and DIFAT sectors need FAT entries themselves, so the counts are raised until they cover
    // their own sectors too. With 15459 sectors before them, the first pass asks for 121 FAT
    // sectors and 1 DIFAT sector, the second for 122, and the third finds that enough.
    for (;;) {
      const uint32_t total = static_cast<uint32_t>(sectors.size()) + fatCount + difatCount;
      const uint32_t needFat = (total + 127) / 128;
      // The header lists 109 FAT sectors; each DIFAT sector lists 127 more and keeps its last slot
      // for a link.
      const uint32_t needDifat = needFat > 109 ? (needFat - 109 + 126) / 127 : 0;
      if (needFat <= fatCount && needDifat <= difatCount) break;
      fatCount = std::max(fatCount, needFat);
      difatCount = std::max(difatCount, needDifat);
    }
    fatSectors.clear();
    for (uint32_t i = 0; i < fatCount; ++i) {
      fatSectors.push_back(static_cast<uint32_t>(sectors.size()));
      sectors.emplace_back(512, 0);
      fat.push_back(kFatMark);
    }
    difatSectors.clear();
    for (uint32_t i = 0; i < difatCount; ++i) {
      difatSectors.push_back(static_cast<uint32_t>(sectors.size()));
      sectors.emplace_back(512, 0xFF);
      fat.push_back(kDifMark);
    }
    fat.resize(fatCount * 128, kFree);
    // Applied after every entry is set, so the entries of the FAT and DIFAT sectors can be damaged
    // too. A key must be below fatCount * 128, as it indexes the table directly.
    for (auto &o : fatOverrides) fat[o.first] = o.second;
    for (uint32_t i = 0; i < fatCount; ++i) {
      for (int j = 0; j < 128; ++j) Put32(sectors[fatSectors[i]], j * 4, fat[i * 128 + j]);
    }
    for (uint32_t i = 0; i < difatCount; ++i) {
      auto &s = sectors[difatSectors[i]];
      for (uint32_t j = 0; j < 127; ++j) {
        const uint32_t slot = 109 + i * 127 + j;
        Put32(s, j * 4, slot < fatCount ? fatSectors[slot] : kFree);
      }
      Put32(s, 508, i + 1 < difatCount ? difatSectors[i + 1] : kFree);
    }
    // Header.
    std::vector<uint8_t> file(512, 0);
    const uint8_t sig[8] = {0xD0, 0xCF, 0x11, 0xE0, 0xA1, 0xB1, 0x1A, 0xE1};
    std::memcpy(&file[0], sig, 8);
    Put16(file, 24, 0x3E);
    Put16(file, 26, 3);
    Put16(file, 28, 0xFFFE);
    Put16(file, 30, 9);
    Put16(file, 32, 6);
    Put32(file, 44, fatCount);
    Put32(file, 48, firstDirectory);
    Put32(file, 56, 4096);
    Put32(file, 60, firstMiniFat);
    Put32(file, 64, miniFatCount);
    Put32(file, 68, difatCount ? difatSectors[0] : kEnd);
    Put32(file, 72, difatCount);
    for (uint32_t i = 0; i < 109; ++i) Put32(file, 76 + i * 4, i < fatCount ? fatSectors[i] : kFree);
    // The header takes the first 512 bytes, so sector n starts at (n + 1) * 512.
    for (auto &s : sectors) file.insert(file.end(), s.begin(), s.end());
    return file;
  }

  // File offset of directory entry k in a built file (the directory is
  // contiguous here).
  size_t EntryOffset(uint32_t k) const { return (firstDirectory + 1 + k / 4) * 512 + k % 4 * 128; }

  std::vector<Entry> entries;
  std::map<uint32_t, uint32_t> fatOverrides;      // FAT entries to damage
  std::map<uint32_t, uint32_t> miniFatOverrides;  // MiniFAT entries to damage
  uint32_t emptyStart = kEnd;                 // start sector written for empty streams
  std::vector<std::vector<uint8_t>> sectors;
  std::vector<uint32_t> fat;
  std::vector<uint32_t> fatSectors, difatSectors;
  uint32_t firstDirectory = kEnd, firstMiniFat = kEnd, miniFatCount = 0;

 private:
  uint32_t Add(uint32_t parent, const std::string &name, uint8_t type, const std::vector<uint8_t> &data) {
    Entry e;
    e.name = name;
    e.type = type;
    e.parent = parent;
    e.data = data;
    entries.push_back(e);
    return static_cast<uint32_t>(entries.size() - 1);
  }

  // Appends data in consecutive sectors chained through the FAT.
  uint32_t Chain(const std::vector<uint8_t> &data) {
    const uint32_t first = static_cast<uint32_t>(sectors.size());
    const size_t n = std::max<size_t>(1, (data.size() + 511) / 512);
    for (size_t i = 0; i < n; ++i) {
      std::vector<uint8_t> s(512, 0);
      const size_t from = i * 512;
      if (from < data.size()) std::copy(data.begin() + from, data.begin() + std::min(data.size(), from + 512), s.begin());
      sectors.push_back(s);
      fat.push_back(i + 1 < n ? first + static_cast<uint32_t>(i) + 1 : kEnd);
    }
    return first;
  }

  // Length decides first, so Notes sorts before Documents; names that differ only in case count as
  // equivalent.
  static bool Less(const Entry &a, const Entry &b) {
    if (a.name.size() != b.name.size()) return a.name.size() < b.name.size();
    for (size_t i = 0; i < a.name.size(); ++i) {
      const int x = std::toupper(static_cast<unsigned char>(a.name[i]));
      const int y = std::toupper(static_cast<unsigned char>(b.name[i]));
      if (x != y) return x < y;
    }
    return false;
  }

  // Balanced sibling trees in the usual order (length, then upper case).
  uint32_t Balance(std::vector<uint32_t> &kids, size_t from, size_t to) {
    if (from >= to) return kFree;
    // For three kids mid is 1: the middle one becomes the top, with one on each side. An empty
    // range gives kFree, which ends a branch.
    const size_t mid = (from + to) / 2;
    Entry &e = entries[kids[mid]];
    e.left = Balance(kids, from, mid);
    e.right = Balance(kids, mid + 1, to);
    return kids[mid];
  }

  // One pass over the entries, so that documents of many entries build fast.
  void LinkTrees() {
    std::vector<std::vector<uint32_t>> kids(entries.size());
    for (uint32_t k = 1; k < entries.size(); ++k) kids[entries[k].parent].push_back(k);
    for (uint32_t p = 0; p < entries.size(); ++p) {
      if (entries[p].type != 1 && entries[p].type != 5) continue;
      std::sort(kids[p].begin(), kids[p].end(),
                [&](uint32_t a, uint32_t b) { return Less(entries[a], entries[b]); });
      entries[p].child = Balance(kids[p], 0, kids[p].size());
    }
  }

  static void EncodeEntry(const Entry &e, uint8_t *out) {
    std::vector<uint8_t> b(128, 0);
    for (size_t i = 0; i < e.name.size() && i < 32; ++i) b[i * 2] = static_cast<uint8_t>(e.name[i]);
    // The length counts bytes and includes the terminator: Root Entry has 10 characters and gets
    // 22.
    Put16(b, 64, e.nameLengthOverride >= 0 ? e.nameLengthOverride : (e.name.size() + 1) * 2);
    b[66] = e.type;
    b[67] = 1;
    Put32(b, 68, e.left);
    Put32(b, 72, e.right);
    Put32(b, 76, e.child);
    Put32(b, 116, e.start);
    Put32(b, 120, e.size);
    std::memcpy(out, b.data(), 128);
  }
};

}  // namespace cfbtest
