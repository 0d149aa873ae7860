// Closing a created storage, and the commit of a created document at the
// close of its root: the directory, the MiniFAT, the FAT with its spare
// sector(s) and the DIFAT are appended to the file, then the header is
// filled in. A commit that stops early leaves the header zero, so that no
// reader takes the file for a whole document.
#include "storage/writer.h"

#include <cstring>

namespace {

constexpr uint32_t kMaxCommitted = kHeaderDifatSlots;
const uint8_t kZeroEntry[kEntrySize] = {};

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

// In memory, 0xFFFFFFFF marks an entry that has no sector yet. On disk a
// stream without data, and a root without a mini-stream, start with end of
// chain: an empty chain, as other writers have it and readers expect.
void MarkEmptyChain(DirectoryEntry *entry) {
  if (entry->type != kTypeStorage && entry->startSector == kFreeSect) entry->startSector = kEndOfChain;
}

bool WriteLongs(void *stream, const uint32_t *values, uint32_t count) {
  return orxWriteLong(stream, values, static_cast<int32_t>(count)) == static_cast<int32_t>(count);
}

// The open stream's inner block is finished; its outer stream stays valid
// and refuses everything until it is closed.
void FinishOpenStream(void *handle) {
  OrxStream *block = LockBlock(handle);
  void *procCell = block->procCell;
  FinishCreatedStream(handle);
  if (procCell) static_cast<ProcCell *>(GlobalLock(procCell))->block = nullptr;
}

// An open sub-storage loses its hold on the document's tables: later calls
// on it refuse, and its close only frees its block.
void DetachStorage(void *handle) {
  OrxStream *block = LockBlock(handle);
  block->header = nullptr;
  block->fatCell = block->miniFatCell = block->difatCell = nullptr;
  block->directoryCell = block->entryCountCell = nullptr;
  block->fileStream = nullptr;
}

void Put(uint8_t **at, uint32_t value, int width, bool bigEndian) {
  for (int i = 0; i < width; ++i) {
    const int shift = 8 * (bigEndian ? width - 1 - i : i);
    *(*at)++ = static_cast<uint8_t>(value >> shift);
  }
}

// The header record and its first DIFAT slots as the bytes the record
// format writes, in the stream's byte order; answers their length. The
// commit writes them in one piece: a record written field by field through
// a host's procedure, whose writes go straight to the host, would leave the
// beginning of a header behind when a later field fails.
uint32_t PackHeader(const CompoundHeader *header, const uint32_t *slots, uint32_t count, bool bigEndian,
                    uint8_t out[kHeaderSize]) {
  uint8_t *at = out;
  std::memcpy(at, header->signature, sizeof header->signature);
  at += sizeof header->signature;
  std::memcpy(at, header->classId, sizeof header->classId);
  at += sizeof header->classId;
  for (uint16_t value : {header->minorVersion, header->majorVersion, header->byteOrder, header->sectorShift,
                         header->miniSectorShift}) {
    Put(&at, value, 2, bigEndian);
  }
  std::memcpy(at, header->reserved, sizeof header->reserved);
  at += sizeof header->reserved;
  for (uint32_t value : {header->fatSectorCount, header->firstDirectorySector, header->transactionSignature,
                         header->miniStreamCutoff, header->firstMiniFatSector, header->miniFatSectorCount,
                         header->firstDifatSector, header->difatSectorCount}) {
    Put(&at, value, 4, bigEndian);
  }
  for (uint32_t i = 0; i < count; ++i) Put(&at, slots[i], 4, bigEndian);
  return static_cast<uint32_t>(at - out);
}

}  // namespace

int32_t CommitStorage(void *handle) {
  OrxStream *root = LockBlock(handle);
  CompoundHeader *header = HeaderOf(root);
  WriterState *state = StateOf(root);
  void *file = root->fileStream;
  const OrxStream *fileBlock = LockBlock(file);
  // Data that did not reach the file makes the document unfit to commit.
  if (state->damaged || !fileBlock || fileBlock->errorState == -1) return -1;
  void *fatCell = root->fatCell;
  uint32_t sector;

  // 1. The directory, four entries a sector, chained through the FAT.
  const uint32_t count = state->entryCount;
  uint32_t last = kNoStream;
  for (uint32_t group = 0; group < count; group += kEntriesPerDirectorySector) {
    if (!CurrentSector(file, &sector)) return -1;
    for (uint32_t k = group; k < group + kEntriesPerDirectorySector; ++k) {
      if (k < count) {
        DirectoryEntry entry = DirectoryOf(root)[k];
        WidenName(&entry);
        MarkEmptyChain(&entry);
        if (orxWriteStruct(file, kEntryWriteFormat, &entry, 1) != 1) return -1;
      } else if (orxWrite(file, kZeroEntry, kEntrySize) != static_cast<int32_t>(kEntrySize)) {
        return -1;
      }
    }
    if (header->firstDirectorySector == kFreeSect) {
      header->firstDirectorySector = sector;
    } else if (!SetFatEntry(header, fatCell, last, sector)) {
      return -1;
    }
    if (!SetFatEntry(header, fatCell, sector, kEndOfChain)) return -1;
    last = sector;
  }

  // 2. The MiniFAT, one chain of whole sectors.
  for (uint32_t i = 0; i < header->miniFatSectorCount; ++i) {
    const uint32_t *mini = static_cast<const uint32_t *>(CellTable(root->miniFatCell));
    if (!CurrentSector(file, &sector) || !WriteLongs(file, mini + i * kEntriesPerTableSector, kEntriesPerTableSector)) {
      return -1;
    }
    if (i == 0) {
      header->firstMiniFatSector = sector;
    } else if (!SetFatEntry(header, fatCell, last, sector)) {
      return -1;
    }
    if (!SetFatEntry(header, fatCell, sector, kEndOfChain)) return -1;
    last = sector;
  }

  // 3. How many FAT sectors (n) and DIFAT sectors (k): the FAT must also
  // describe its own sectors and the DIFAT's; one spare sector at least.
  const uint32_t t = header->fatSectorCount;
  uint32_t n = t + t / kEntriesPerTableSector + 1;
  uint32_t k = 0;
  if (n > kMaxCommitted) {
    k = (n - kHeaderDifatSlots) / kDifatSlotsPerSector + 1;
    n = n + 1 + k / kEntriesPerTableSector;
    const uint32_t again = (n - kHeaderDifatSlots) / kDifatSlotsPerSector + 1;
    if (again > k) k = again;
  }
  // From about 8000 FAT sectors on, those counts fall short of the sectors
  // the table must then describe; they are raised until the FAT covers every
  // sector up to the last DIFAT sector and the DIFAT lists every FAT sector.
  // Smaller documents keep the counts above.
  uint32_t first;
  if (!CurrentSector(file, &first)) return -1;
  for (;;) {
    const uint64_t total = uint64_t{first} + n + (n > kMaxCommitted ? k : 0);
    uint64_t needed = (total + kEntriesPerTableSector - 1) / kEntriesPerTableSector;
    if (needed < t) needed = t;
    const uint32_t difatNeeded =
        n > kMaxCommitted ? (n - kHeaderDifatSlots + kDifatSlotsPerSector - 1) / kDifatSlotsPerSector : 0;
    if (needed <= n && difatNeeded <= k) break;
    if (needed > UINT32_MAX / kSectorSize) return -1;
    if (needed > n) n = static_cast<uint32_t>(needed);
    if (difatNeeded > k) k = difatNeeded;
  }
  // Readers expect exactly as many DIFAT sectors as the header's FAT sector
  // count needs. Where n - 109 is a multiple of 127, the count above has one
  // DIFAT sector too many; it is left out.
  if (n > kMaxCommitted) k = (n - kHeaderDifatSlots + kDifatSlotsPerSector - 1) / kDifatSlotsPerSector;

  // 4. The FAT sector list, and the marks of the FAT and DIFAT sectors.
  const uint64_t listEntries = kHeaderDifatSlots + uint64_t{kEntriesPerTableSector} * k;
  if (listEntries * sizeof(uint32_t) > UINT32_MAX) return -1;
  uint32_t *list = static_cast<uint32_t *>(orxPtrGlobalAlloc(static_cast<uint32_t>(listEntries * sizeof(uint32_t))));
  if (list && !(root->difatCell = NewCell(list))) {
    orxPtrGlobalFree(list);
    list = nullptr;
  }
  if (!list) return -1;
  std::memset(list, 0xFF, static_cast<size_t>(listEntries * sizeof(uint32_t)));
  uint32_t f = first;
  for (uint32_t j = 0; j < n; ++j, ++f) {
    list[j] = f;
    if (!SetFatEntry(header, fatCell, f, kFatSect)) return -1;
  }
  if (n > kMaxCommitted) {
    for (uint32_t j = 0; j < k; ++j, ++f) {
      if (!SetFatEntry(header, fatCell, f, kDifSect)) return -1;
    }
  }
  // The table cannot have outgrown the sectors counted for it.
  if (header->fatSectorCount > n) return -1;

  // 5. The FAT, then spare sectors of free entries.
  const uint32_t *fat = static_cast<const uint32_t *>(CellTable(fatCell));
  for (uint32_t i = 0; i < header->fatSectorCount; ++i) {
    if (!WriteLongs(file, fat + i * kEntriesPerTableSector, kEntriesPerTableSector)) return -1;
  }
  uint8_t spare[kSectorSize];
  std::memset(spare, 0xFF, sizeof spare);
  for (uint32_t i = header->fatSectorCount; i < n; ++i) {
    if (orxWriteChar(file, spare, kSectorSize) != static_cast<int32_t>(kSectorSize)) return -1;
  }

  // 6. The DIFAT sectors: 127 FAT sector numbers and the next DIFAT sector.
  uint32_t previous = 0;
  for (uint32_t j = 0; j < k; ++j) {
    if (j > 0) {
      const uint32_t next = previous + 1;
      if (!WriteLongs(file, &next, 1)) return -1;
    }
    if (!CurrentSector(file, &sector)) return -1;
    if (j == 0) {
      header->firstDifatSector = sector;
      header->difatSectorCount = k;
    }
    if (!WriteLongs(file, list + kHeaderDifatSlots + kDifatSlotsPerSector * j, kDifatSlotsPerSector)) return -1;
    previous = sector;
  }
  const uint32_t endOfDifat = kFreeSect;
  if (k > 0 && !WriteLongs(file, &endOfDifat, 1)) return -1;

  // 7. The header, with the first FAT sector numbers. With a DIFAT, the
  // header counts every FAT sector the list names: readers derive the number
  // of DIFAT sectors from it and refuse a document where the two disagree.
  if (k > 0) header->fatSectorCount = n;
  const uint32_t inHeader = n < kHeaderDifatSlots ? n : kHeaderDifatSlots;
  if (FlushOrxIO(file) == -1 || LockBlock(file)->errorState == -1 || orxSeek(file, 0, 0) != 0) return -1;
  uint8_t sector0[kHeaderSize];
  const uint32_t length = PackHeader(header, list, inHeader, LockBlock(file)->intFormat == 1, sector0);
  // The commit succeeds only once the header has reached the file: a host
  // that checks the root's close alone must not take a document for whole
  // whose last write-back is still to fail.
  if (orxWrite(file, sector0, static_cast<int32_t>(length)) != static_cast<int32_t>(length) ||
      FlushOrxIO(file) == -1) {
    // The header must not reach the file later either, when the stream's
    // close writes back what its window still holds: it is cleared there.
    static const uint8_t kZeros[kHeaderSize] = {};
    if (orxSeek(file, 0, 0) == 0) orxWrite(file, kZeros, static_cast<int32_t>(length));
    return -1;
  }
  return 0;
}

int32_t CloseCreatedStorage(void *handle) {
  OrxStream *block = LockBlock(handle);
  if (!block->ownsTables) {
    RemoveOpen(block, handle);
    return 0;
  }
  // Streams still open are finished, so that their data is in the file
  // before the directory is written; open sub-storages are let go.
  while (void *open = TakeOpen(block)) {
    if (LockBlock(open)->stagingCell) {
      FinishOpenStream(open);
    } else {
      DetachStorage(open);
    }
  }
  const OrxStream *file = LockBlock(block->fileStream);
  if (!file || !(file->mode & (ORX_MODE_WRITE | ORX_MODE_UPDATE))) return 0;
  return CommitStorage(handle);
}
