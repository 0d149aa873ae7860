// Opening a storage: the root of the document held by a stream, or a child
// storage of an opened storage.
#include "storage/storage.h"

#include <cstring>

namespace {

bool HeaderAccepted(const CompoundHeader &header, const OrxStream *stream) {
  return std::memcmp(header.signature, SIGNATURE, sizeof SIGNATURE) == 0 && !stream->isStream &&
         header.byteOrder == kByteOrderMark && header.sectorShift == kSectorShift &&
         header.miniSectorShift == kMiniSectorShift && header.miniStreamCutoff == kMiniStreamCutoff;
}

// The header record at offset 0 of the stream. A storage already holds the
// header it was opened with: reading it again would need a window of the
// storage's own.
bool HeaderOfStream(void *streamHandle, const OrxStream *stream, CompoundHeader *read) {
  if (stream->fatCell && stream->header) {
    *read = *static_cast<const CompoundHeader *>(stream->header);
    return true;
  }
  return ibgp4::streams::seekSource(streamHandle, 0, 0) == 0 &&
         ibgp4::streams::readStructFromSource(streamHandle, kHeaderFormat, read, 1) == 1;
}

// Sectors the stream can hold, or UINT32_MAX when it cannot tell its size.
uint32_t SectorsInStream(void *stream) {
  using ibgp4::streams::seekSource;
  const int32_t here = seekSource(stream, 0, 1);
  const int32_t size = seekSource(stream, 0, 2);
  if (here >= 0) seekSource(stream, here, 0);
  if (size < 0 || here < 0) return UINT32_MAX;
  return static_cast<uint32_t>(size) / kSectorSize;
}

// Loads header copy, FAT and MiniFAT into the new root block S, reading the
// file through P, which stands just behind the header record.
bool LoadTables(void *streamHandle, OrxStream *stream, OrxStream *root, const CompoundHeader &read) {
  CompoundHeader *header = NewHeader();
  if (!header) return false;
  *header = read;
  root->ownsTables = 1;
  root->header = header;
  if (header->fatSectorCount == 0) return false;
  // Table sizes are bounded by the file: each FAT and MiniFAT sector is a
  // sector of it. This refuses counts whose tables would not fit 32 bits.
  const uint32_t sectors = SectorsInStream(streamHandle);
  if (header->fatSectorCount > sectors || header->miniFatSectorCount > sectors ||
      header->fatSectorCount > UINT32_MAX / kSectorSize ||
      header->miniFatSectorCount > UINT32_MAX / kSectorSize) {
    return false;
  }
  if (ibgp4::streams::seekSource(streamHandle, sizeof(CompoundHeader), 0) !=
      static_cast<int32_t>(sizeof(CompoundHeader))) {
    return false;
  }
  root->difatCell = ReadDifat(streamHandle, header, kSectorSize);
  if (!root->difatCell) return false;
  root->fatCell = ReadFat(streamHandle, static_cast<const uint32_t *>(CellTable(root->difatCell)),
                          header->fatSectorCount, kSectorSize);
  if (!root->fatCell) return false;
  root->miniFatCell =
      ReadMiniFat(streamHandle, static_cast<const uint32_t *>(CellTable(root->fatCell)),
                  header->firstMiniFatSector, header->miniFatSectorCount, kSectorSize);
  if (!root->miniFatCell) return false;
  FreeCell(root->difatCell);
  root->difatCell = nullptr;
  (void)stream;
  return true;
}

}  // namespace

extern "C" void *orxOpenStorage(void *streamHandle, const char *name) {
  OrxStream *stream = LockBlock(streamHandle);
  if (!stream) return nullptr;

  void *result = nullptr;
  CompoundHeader read;
  std::memset(&read, 0, sizeof read);
  if (HeaderOfStream(streamHandle, stream, &read) && HeaderAccepted(read, stream)) {
    void *handle = copyBlock(streamHandle);
    OrxStream *block = handle ? LockBlock(handle) : nullptr;
    bool ok = block != nullptr;
    if (ok) {
      // The copy reads the file through a window of its own: sharing the
      // window memory of a file stream would let each block overwrite what
      // the other has buffered. The root reads the directory at once; a
      // sub-storage gets its window only if it ever reads.
      block->ownBuffer = 0;
      ok = resetCopiedWindow(handle, !stream->fatCell);
      ibgp4::streams::useDocumentProcedures(handle);
      block->docMode = 1;
      block->isStream = 0;
      block->ownsTables = 0;
    }
    if (ok) {
      if (!stream->fatCell) {
        block->childEntry = 0;
        ok = LoadTables(streamHandle, stream, block, read) &&
             LoadEntry(handle, name, kTypeRoot, kSectorSize) == 0;
      } else {
        ok = LoadEntry(handle, name, kTypeStorage, kSectorSize) == 0;
      }
    }
    if (ok) {
      result = handle;
    } else if (block) {
      FreeTables(block);
      freeOwnWindow(handle);
      GlobalFree(handle);
    }
  }
  GlobalUnlock(streamHandle);
  return result;
}
