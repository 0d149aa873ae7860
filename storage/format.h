// The on-disk format of compound documents (structured storage, version 3,
// 512-byte sectors): geometry, special sector values, entry types, the record
// formats of the struct format language, and the header and directory entry
// records in memory form.
#pragma once

#include <cstddef>
#include <cstdint>

// ---------------------------------------------------------------------------
// Geometry

constexpr uint32_t kSectorSize = 512;
constexpr uint32_t kSectorShift = 9;
constexpr uint32_t kMiniSectorSize = 64;
constexpr uint32_t kMiniSectorShift = 6;
constexpr uint32_t kMiniStreamCutoff = 4096;
constexpr uint32_t kHeaderSize = 512;             // the header sector
constexpr uint32_t kEntriesPerTableSector = 128;  // FAT, MiniFAT and DIFAT values
constexpr uint32_t kEntrySize = 128;              // one directory entry on disk
constexpr uint32_t kEntriesPerDirectorySector = 4;
constexpr uint32_t kHeaderDifatSlots = 109;
constexpr uint32_t kDifatSlotsPerSector = 127;    // then the next DIFAT sector
constexpr uint32_t kMiniSectorsPerSector = 8;
constexpr uint32_t kMaxNameLength = 64;           // name bytes incl. terminator
constexpr uint32_t kMaxNameChars = 31;
constexpr uint16_t kByteOrderMark = 0xFFFE;
constexpr uint16_t kMinorVersion = 0x003E;
constexpr uint16_t kMajorVersion = 3;

// Special sector values.
constexpr uint32_t kFreeSect = 0xFFFFFFFFu;    // free FAT entry; also "none"
constexpr uint32_t kNoStream = 0xFFFFFFFFu;    // no entry in a directory link
constexpr uint32_t kEndOfChain = 0xFFFFFFFEu;  // last sector of a chain
constexpr uint32_t kFatSect = 0xFFFFFFFDu;     // sector holds part of the FAT
constexpr uint32_t kDifSect = 0xFFFFFFFCu;     // sector holds part of the DIFAT

// Entry types.
constexpr uint8_t kTypeStorage = 1;
constexpr uint8_t kTypeStream = 2;
constexpr uint8_t kTypeRoot = 5;

// Record formats of the struct format language.
constexpr const char *kHeaderFormat = "8c16c5s10c8l";
constexpr const char *kEntryReadFormat = "64C1S2C3L16C1L2D2L2C";
constexpr const char *kEntryWriteFormat = "64C1S2C3L16C1L2D2L2C2C";
constexpr uint32_t kEntryReadBytes = 126;  // what kEntryReadFormat reads

// The root entry's name, by which the mini-stream writer finds it.
constexpr const char *kRootEntryName = "Root Entry";

// ---------------------------------------------------------------------------
// Records

// Header bytes 0-75 in memory form ("8c16c5s10c8l"); bytes 76-511 hold the
// first 109 FAT sector numbers and are read and written separately.
struct CompoundHeader {
  uint8_t signature[8];
  uint8_t classId[16];
  uint16_t minorVersion;
  uint16_t majorVersion;
  uint16_t byteOrder;
  uint16_t sectorShift;
  uint16_t miniSectorShift;
  uint8_t reserved[10];  // 6 reserved bytes and the directory sector count
  uint32_t fatSectorCount;
  uint32_t firstDirectorySector;
  uint32_t transactionSignature;
  uint32_t miniStreamCutoff;
  uint32_t firstMiniFatSector;
  uint32_t miniFatSectorCount;
  uint32_t firstDifatSector;
  uint32_t difatSectorCount;
};
static_assert(sizeof(CompoundHeader) == 76, "header record");
static_assert(offsetof(CompoundHeader, reserved) == 34, "header record");
static_assert(offsetof(CompoundHeader, fatSectorCount) == 44, "header record");

// One directory entry in memory form ("64C1S2C3L16C1L2D2L2C" reads all but
// the last two bytes of sizeHigh). After a read the name is an 8-bit string.
struct DirectoryEntry {
  char name[64];
  uint16_t nameLength;
  uint8_t type;
  uint8_t colour;
  uint32_t leftSibling;
  uint32_t rightSibling;
  uint32_t child;
  uint8_t classId[16];
  uint32_t stateBits;
  double creationTime;
  double modificationTime;
  uint32_t startSector;
  uint32_t size;
  uint8_t sizeHigh[4];
};
static_assert(sizeof(DirectoryEntry) == 136, "directory record");
static_assert(offsetof(DirectoryEntry, nameLength) == 64, "directory record");
static_assert(offsetof(DirectoryEntry, classId) == 80, "directory record");
static_assert(offsetof(DirectoryEntry, creationTime) == 104, "directory record");
static_assert(offsetof(DirectoryEntry, startSector) == 120, "directory record");
static_assert(offsetof(DirectoryEntry, sizeHigh) == 128, "directory record");
