// The document header: the signature and class ids, the header block shared
// by every block of a read document, and the header read at the open and
// written at the commit.
#include "storage.h"

#include <cstring>
#include <initializer_list>

extern "C" {
const uint8_t SIGNATURE[8] = {0xD0, 0xCF, 0x11, 0xE0, 0xA1, 0xB1, 0x1A, 0xE1};
// {EA7BAE70-FB3B-11CD-A903-00AA00510EA3}
const uint8_t ROOT_CLASSID[16] = {0x70, 0xAE, 0x7B, 0xEA, 0x3B, 0xFB, 0xCD, 0x11,
                                  0xA9, 0x03, 0x00, 0xAA, 0x00, 0x51, 0x0E, 0xA3};
// {00020801-0000-0000-C000-000000000046}
const uint8_t STORAGE_CLASSID[16] = {0x01, 0x08, 0x02, 0x00, 0x00, 0x00, 0x00, 0x00,
                                     0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46};
}

CompoundHeader *NewHeader() {
  // The CompoundHeader is the first member, so this pointer also addresses the whole
  // DocumentHeader.
  return static_cast<CompoundHeader *>(orxPtrGlobalAlloc(sizeof(DocumentHeader)));
}

DirectoryCache *HeaderCache(void *header) {
  // A plain 76-byte header is too small to pass, which keeps callers from reading cache fields
  // beyond its end.
  if (!header || GlobalSize(orxPtrGlobalHandle(header)) < sizeof(DocumentHeader)) return nullptr;
  return &static_cast<DocumentHeader *>(header)->directory;
}

MiniStreamIndex *HeaderMiniStream(void *header) {
  if (!header || GlobalSize(orxPtrGlobalHandle(header)) < sizeof(DocumentHeader)) return nullptr;
  return &static_cast<DocumentHeader *>(header)->miniStream;
}

void FreeHeader(void *header) {
  if (!header) return;
  if (DirectoryCache *cache = HeaderCache(header)) FreeDirectoryCache(cache);
  if (MiniStreamIndex *index = HeaderMiniStream(header)) {
    if (index->sectors) orxPtrGlobalFree(index->sectors);
  }
  orxPtrGlobalFree(header);
}

bool ReadHeader(void *stream, CompoundHeader *header) {
  // A storage already holds the header it was opened with: reading it again
  // would need a window of the storage's own.
  const OrxStream *block = LockBlock(stream);
  if (block->fatCell && block->header) {
    *header = *static_cast<const CompoundHeader *>(block->header);
    return true;
  }
  return orxio::seekSource(stream, 0, SEEK_SET) == 0 &&
         orxio::readStructFromSource(stream, kHeaderFormat, header, 1) == 1;
}

bool HeaderAccepted(const CompoundHeader &header, const OrxStream *stream) {
  return std::memcmp(header.signature, SIGNATURE, sizeof SIGNATURE) == 0 && !stream->isStream &&
         header.byteOrder == kByteOrderMark && header.sectorShift == kSectorShift &&
         header.miniSectorShift == kMiniSectorShift && header.miniStreamCutoff == kMiniStreamCutoff;
}

void InitHeader(OrxStream *block, int32_t mode) {
  if (mode != 1 || !block->header) return;
  CompoundHeader *header = HeaderOf(block);
  std::memset(header, 0, sizeof *header);
  std::memcpy(header->signature, SIGNATURE, sizeof header->signature);
  header->minorVersion = kMinorVersion;
  header->majorVersion = kMajorVersion;
  header->byteOrder = kByteOrderMark;
  header->sectorShift = kSectorShift;
  header->miniSectorShift = kMiniSectorShift;
  header->firstDirectorySector = kFreeSect;
  header->miniStreamCutoff = kMiniStreamCutoff;
  header->firstMiniFatSector = kFreeSect;
  header->firstDifatSector = kEndOfChain;
}

namespace {

void Put(uint8_t **at, uint32_t value, int width, bool bigEndian) {
  for (int i = 0; i < width; ++i) {
    const int shift = 8 * (bigEndian ? width - 1 - i : i);
    *(*at)++ = static_cast<uint8_t>(value >> shift);
  }
}

// The header record and its first FAT sector numbers as the bytes the
// record format writes, in the stream's byte order; answers their length.
// The commit writes them in one piece: a record written field by field
// through a host's procedure, whose writes go straight to the host, would
// leave the beginning of a header behind when a later field fails.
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

bool WriteHeader(OrxStream *root, const FatLayout &layout) {
  CompoundHeader *header = HeaderOf(root);
  void *file = root->fileStream;
  // With a DIFAT, the header counts every FAT sector the list names: readers
  // derive the number of DIFAT sectors from it and refuse a document where
  // the two disagree.
  if (layout.difatSectors > 0) header->fatSectorCount = layout.sectors;
  const uint32_t inHeader = layout.sectors < kHeaderDifatSlots ? layout.sectors : kHeaderDifatSlots;
  if (!FlushFile(file) || LockBlock(file)->errorState == -1 || !SeekFileTo(file, 0)) return false;
  uint8_t sector0[kHeaderSize];
  const bool bigEndian = static_cast<int16_t>(LockBlock(file)->intFormat) == 1;
  const int32_t length = static_cast<int32_t>(PackHeader(header, layout.list, inHeader, bigEndian, sector0));
  // The commit succeeds only once the header has reached the file: a host
  // that checks the root's close alone must not take a document for whole
  // whose last write-back is still to fail.
  if (orxWrite(file, sector0, length) == length && FlushFile(file)) return true;
  // The header must not reach the file later either, when the stream's
  // close writes back what its window still holds: it is cleared there.
  static const uint8_t kZeros[kHeaderSize] = {};
  if (SeekFileTo(file, 0)) orxWrite(file, kZeros, length);
  return false;
}
