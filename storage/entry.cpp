// One directory entry: its on-disk form (UTF-16LE name, 128 bytes) and its
// memory form (DirectoryEntry, 8-bit name), new entries and the house order
// of siblings.
#include "storage.h"

#include <cstring>

namespace {

// Decodes a value of `width` bytes in the stream's byte order (intFormat 1:
// most significant byte first), as the record calls would.
uint64_t Decode(const uint8_t *bytes, int width, bool bigEndian) {
  uint64_t value = 0;
  for (int i = 0; i < width; ++i) {
    const int at = bigEndian ? i : width - 1 - i;
    value = value << 8 | bytes[at];
  }
  return value;
}

// The on-disk form of a name: each 8-bit character c becomes the unit (c, 0),
// then the terminator; the rest of the field is zero.
void WidenName(DirectoryEntry *entry) {
  char narrow[kMaxNameLength];
  std::memcpy(narrow, entry->name, sizeof narrow);
  size_t length = strnlen(narrow, kMaxNameChars);
  std::memset(entry->name, 0, sizeof entry->name);
  for (size_t i = 0; i < length; ++i) entry->name[2 * i] = narrow[i];
  entry->nameLength = static_cast<uint16_t>((length + 1) * 2);
}

}  // namespace

void NarrowName(char name[64], uint16_t nameLength) {
  const uint32_t length = nameLength < kMaxNameLength ? nameLength : kMaxNameLength;
  const uint32_t kept = (length + 1) / 2;
  for (uint32_t i = 0; i < kept; ++i) name[i] = name[2 * i];
  std::memset(name + kept, 0, kMaxNameLength - kept);
}

void DecodeEntry(const uint8_t *raw, bool bigEndian, DirectoryEntry *entry) {
  std::memset(entry, 0, sizeof *entry);
  std::memcpy(entry->name, raw, 64);
  entry->nameLength = static_cast<uint16_t>(Decode(raw + 64, 2, bigEndian));
  entry->type = raw[66];
  entry->colour = raw[67];
  entry->leftSibling = static_cast<uint32_t>(Decode(raw + 68, 4, bigEndian));
  entry->rightSibling = static_cast<uint32_t>(Decode(raw + 72, 4, bigEndian));
  entry->child = static_cast<uint32_t>(Decode(raw + 76, 4, bigEndian));
  std::memcpy(entry->classId, raw + 80, 16);
  entry->stateBits = static_cast<uint32_t>(Decode(raw + 96, 4, bigEndian));
  const uint64_t created = Decode(raw + 100, 8, bigEndian);
  const uint64_t modified = Decode(raw + 108, 8, bigEndian);
  std::memcpy(&entry->creationTime, &created, 8);
  std::memcpy(&entry->modificationTime, &modified, 8);
  entry->startSector = static_cast<uint32_t>(Decode(raw + 116, 4, bigEndian));
  entry->size = static_cast<uint32_t>(Decode(raw + 120, 4, bigEndian));
  entry->sizeHigh[0] = raw[124];
  entry->sizeHigh[1] = raw[125];
  NarrowName(entry->name, entry->nameLength);
}

void PrepareForDisk(DirectoryEntry *entry) {
  WidenName(entry);
  // In memory, 0xFFFFFFFF marks an entry that has no sector yet. On disk a
  // stream without data, and a root without a mini-stream, start with end
  // of chain: an empty chain, as other writers have it and readers expect.
  if (entry->type != kTypeStorage && entry->startSector == kFreeSect) entry->startSector = kEndOfChain;
}

bool NameAccepted(const char *name) { return name && std::strlen(name) <= kMaxNameChars; }

void FillEntry(DirectoryEntry *entry, const char *name, uint8_t type) {
  std::memset(entry, 0, sizeof *entry);
  const size_t length = std::strlen(name);
  std::memcpy(entry->name, name, length);
  entry->nameLength = static_cast<uint16_t>((length + 1) * 2);
  entry->type = type;
  entry->colour = type == kTypeStorage ? 1 : 0;
  entry->leftSibling = entry->rightSibling = entry->child = kNoStream;
  if (type == kTypeRoot) std::memcpy(entry->classId, ROOT_CLASSID, sizeof entry->classId);
  if (type == kTypeStorage) std::memcpy(entry->classId, STORAGE_CLASSID, sizeof entry->classId);
  entry->startSector = kFreeSect;
}

int CompareEntries(const DirectoryEntry &a, const DirectoryEntry &b) {
  if (a.nameLength != b.nameLength) return a.nameLength < b.nameLength ? -1 : 1;
  const uint32_t length = a.nameLength < kMaxNameLength ? a.nameLength : kMaxNameLength;
  for (uint32_t k = 0; k < length; ++k) {
    const int8_t x = static_cast<int8_t>(a.name[k]);
    const int8_t y = static_cast<int8_t>(b.name[k]);
    if (x != y) return x < y ? -1 : 1;
  }
  return 0;
}
