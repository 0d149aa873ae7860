// Storage handles: opening the root of a document held by a stream, or a
// child storage of an opened storage; creating a document's root and its
// sub-storages; listing a storage's children; and closing, where a root
// created for writing commits its document first.
#include "storage.h"

#include <cstring>

// ---------------------------------------------------------------------------
// Opening

namespace {

// Sectors the stream can hold, or UINT32_MAX when it cannot tell its size.
uint32_t SectorsInStream(void *stream) {
  using orxio::seekSource;
  const int32_t here = seekSource(stream, 0, SEEK_CUR);
  const int32_t size = seekSource(stream, 0, SEEK_END);
  if (here >= 0) seekSource(stream, here, SEEK_SET);
  if (size < 0 || here < 0) return UINT32_MAX;
  return static_cast<uint32_t>(size) / kSectorSize;
}

// Table sizes are bounded by the file: each FAT and MiniFAT sector is a
// sector of it. This refuses counts whose tables would not fit 32 bits.
bool CountsFitStream(void *stream, const CompoundHeader &header) {
  if (header.fatSectorCount == 0) return false;
  const uint32_t sectors = SectorsInStream(stream);
  return header.fatSectorCount <= sectors && header.miniFatSectorCount <= sectors &&
         header.fatSectorCount <= UINT32_MAX / kSectorSize && header.miniFatSectorCount <= UINT32_MAX / kSectorSize;
}

// Loads header copy, FAT and MiniFAT into the new root block, reading the
// file beneath `stream`, from just behind the header record.
bool LoadTables(void *stream, OrxStream *root, const CompoundHeader &read) {
  CompoundHeader *header = NewHeader();
  if (!header) return false;
  *header = read;
  root->ownsTables = 1;
  root->header = header;
  if (!CountsFitStream(stream, *header) ||
      orxio::seekSource(stream, sizeof(CompoundHeader), SEEK_SET) != static_cast<int32_t>(sizeof(CompoundHeader))) {
    return false;
  }
  root->difatCell = ReadDifat(stream, header);
  if (!root->difatCell) return false;
  root->fatCell = ReadFat(stream, FatSectorListOf(root), header->fatSectorCount);
  if (!root->fatCell) return false;
  root->miniFatCell = ReadMiniFat(stream, FatOf(root), header->firstMiniFatSector, header->miniFatSectorCount);
  if (!root->miniFatCell) return false;
  FreeCell(root->difatCell);
  root->difatCell = nullptr;
  return true;
}

// The new storage block: a copy of the stream's or parent storage's block
// that reads its entry through the document table and the file through a
// window of its own. Sharing the window memory of a file stream would let
// each block overwrite what the other has buffered. The root reads the
// directory at once; a sub-storage gets its window only if it ever reads.
void *NewStorageBlock(void *from, bool root) {
  void *handle = copyBlock(from);
  OrxStream *block = handle ? LockBlock(handle) : nullptr;
  if (!block) return nullptr;
  block->ownBuffer = 0;
  const bool ok = resetCopiedWindow(handle, root);
  orxio::useDocumentProcedures(handle);
  block->docMode = 1;
  block->isStream = 0;
  block->ownsTables = 0;
  if (ok) return handle;
  GlobalFree(handle);
  return nullptr;
}

}  // namespace

extern "C" void *orxOpenStorage(void *streamHandle, const char *name) {
  OrxStream *stream = LockBlock(streamHandle);
  if (!stream) return nullptr;
  CompoundHeader read;
  std::memset(&read, 0, sizeof read);
  if (!ReadHeader(streamHandle, &read) || !HeaderAccepted(read, stream)) return nullptr;
  const bool root = !stream->fatCell;
  void *handle = NewStorageBlock(streamHandle, root);
  OrxStream *block = handle ? LockBlock(handle) : nullptr;
  if (!block) return nullptr;
  bool ok;
  if (root) {
    block->childEntry = 0;
    ok = LoadTables(streamHandle, block, read) && LoadEntry(handle, name, kTypeRoot) == 0;
  } else {
    ok = LoadEntry(handle, name, kTypeStorage) == 0;
  }
  if (ok) return handle;
  FreeTables(block);
  freeOwnWindow(handle);
  GlobalFree(handle);
  return nullptr;
}

// ---------------------------------------------------------------------------
// Creating

namespace {

uint32_t *NewFreeTable(uint32_t entries) {
  uint32_t *table = static_cast<uint32_t *>(orxPtrGlobalAlloc(entries * sizeof(uint32_t)));
  if (table) std::memset(table, 0xFF, entries * sizeof(uint32_t));
  return table;
}

// The root block of a created document: a copy of the stream's block that
// holds no I/O of its own (every write goes through the stream it was created
// on) and no entry yet. The stream's own block is left as it was.
void *NewRootBlock(void *streamHandle) {
  void *handle = copyBlock(streamHandle);
  OrxStream *block = handle ? LockBlock(handle) : nullptr;
  if (!block) return nullptr;
  orxio::detachFromSource(handle);
  block->stagingCell = nullptr;
  block->docPosition = 0;
  block->docMode = 0;
  block->isStream = 0;
  block->miniStreamStart = block->miniStreamSize = 0;
  block->entryStart = block->entrySize = 0;
  block->childEntry = 0;
  block->procCell = nullptr;
  block->difatCell = nullptr;
  block->entryIndex = 0;
  block->fileStream = streamHandle;
  block->ownsTables = 1;
  return handle;
}

// The tables a created document keeps in memory until its commit, each in
// its cell: header, FAT and MiniFAT of one sector, directory, writer state.
bool NewTables(OrxStream *block) {
  block->header = orxPtrGlobalAlloc(sizeof(CompoundHeader));
  uint32_t *fat = NewFreeTable(kEntriesPerTableSector);
  if (fat && !(block->fatCell = NewCell(fat))) orxPtrGlobalFree(fat);
  uint32_t *mini = NewFreeTable(kEntriesPerTableSector);
  if (mini && !(block->miniFatCell = NewCell(mini))) orxPtrGlobalFree(mini);
  void *directory = NewDirectoryTable();
  if (directory && !(block->directoryCell = NewCell(directory))) orxPtrGlobalFree(directory);
  constexpr uint32_t kFirstOpenRoom = 4;
  void *state = orxPtrGlobalAlloc(sizeof(WriterState) + kFirstOpenRoom * sizeof(void *));
  if (state && !(block->entryCountCell = NewCell(state))) orxPtrGlobalFree(state);
  if (!block->header || !block->fatCell || !block->miniFatCell || !block->directoryCell || !block->entryCountCell) {
    return false;
  }
  StateOf(block)->openCapacity = kFirstOpenRoom;
  StateOf(block)->spineParent = kNoStream;
  return true;
}

void *CreateRoot(void *streamHandle, const char *name) {
  // The mini-stream writer finds the root entry by this name.
  if (std::strcmp(name, kRootEntryName) != 0) return nullptr;
  OrxStream *stream = LockBlock(streamHandle);
  // The stream must be a plain stream, not a storage or a created stream's
  // inner block.
  if (!stream || stream->docMode || stream->isStream || stream->fatCell || stream->directoryCell || stream->header) {
    return nullptr;
  }
  void *handle = NewRootBlock(streamHandle);
  OrxStream *block = handle ? LockBlock(handle) : nullptr;
  if (!block) return nullptr;
  if (!NewTables(block)) {
    FreeTables(block);
    GlobalFree(handle);
    return nullptr;
  }
  InitHeader(block, 1);
  HeaderOf(block)->fatSectorCount = 1;
  HeaderOf(block)->miniFatSectorCount = 1;
  // Reserve the header: sector 0 begins at offset 512.
  static const uint8_t zeros[kHeaderSize] = {};
  if (orxWrite(streamHandle, zeros, kHeaderSize) != static_cast<int32_t>(kHeaderSize)) MarkDamaged(block);
  StartDirectory(block, name);
  return handle;
}

void *CreateSubStorage(void *streamHandle, void *parentHandle, const char *name) {
  OrxStream *parent = LockBlock(parentHandle);
  if (!IsCreatedStorage(parent) || streamHandle != parent->fileStream) return nullptr;
  void *handle = copyBlock(parentHandle);
  OrxStream *block = handle ? LockBlock(handle) : nullptr;
  if (!block) return nullptr;
  block->ownsTables = 0;
  block->isStream = 0;
  const uint32_t index = ReserveOpen(parent) ? AddEntry(parent, name, kTypeStorage, nullptr) : kNoStream;
  if (index == kNoStream) {
    GlobalFree(handle);
    return nullptr;
  }
  block->entryIndex = index;
  AddOpen(parent, handle);
  return handle;
}

}  // namespace

extern "C" void *orxCreateStorage(void *stream, void *parent, const char *name) {
  if (!stream || !NameAccepted(name)) return nullptr;
  return parent ? CreateSubStorage(stream, parent, name) : CreateRoot(stream, name);
}

// ---------------------------------------------------------------------------
// Listing

namespace {

struct Listing {
  OrxEntryProc proc;
  intptr_t context;
  int32_t listed;
};

bool VisitForListing(void *context, uint32_t number, const DirectoryEntry &entry) {
  Listing *listing = static_cast<Listing *>(context);
  ++listing->listed;
  // A storage has no data: its size field means nothing.
  const bool storage = entry.type == kTypeStorage || entry.type == kTypeRoot;
  const uint32_t size = storage ? 0 : entry.size;
  return listing->proc && listing->proc(listing->context, entry.name, entry.type, size, number) != 0;
}

}  // namespace

extern "C" int32_t orxListStorage(void *storage, OrxEntryProc proc, intptr_t context) {
  OrxStream *block = LockBlock(storage);
  if (!block || block->docMode != 1 || block->isStream || !block->header) return -1;
  // The same walk as the search by name. Children behind a damaged link are
  // not reached; the caller learns of them from the result -1, after the
  // walk has reported every child it met.
  Listing listing{proc, context, 0};
  const WalkOutcome outcome =
      WalkChildren(storage, block->childEntry, LinkFrom(block->entryIndex, kLinkChild), VisitForListing, &listing);
  if (outcome.damaged) return -1;
  return listing.listed;
}

// ---------------------------------------------------------------------------
// Closing and committing

namespace {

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

// Data that did not reach the file makes the document unfit to commit.
bool ReadyToCommit(const OrxStream *root) {
  const OrxStream *file = LockBlock(root->fileStream);
  return !StateOf(root)->damaged && file && file->errorState != -1;
}

}  // namespace

int32_t CommitStorage(void *handle) {
  OrxStream *root = LockBlock(handle);
  FatLayout layout{};
  const bool committed = ReadyToCommit(root) && WriteDirectory(root) && WriteMiniFat(root) && PlanFat(root, &layout) &&
                         MarkFatSectors(root, &layout) && WriteFat(root, layout) && WriteDifat(root, layout) &&
                         WriteHeader(root, layout);
  return committed ? 0 : -1;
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

extern "C" int32_t orxCloseStorage(void *handle) {
  OrxStream *block = LockBlock(handle);
  if (!block) return -1;
  int32_t result = 0;
  // A created storage: the root finishes and commits its document.
  if (block->directoryCell) result = CloseCreatedStorage(handle);
  if (block->docMode == 1) freeOwnWindow(handle);
  FreeTables(block);
  GlobalFree(handle);
  return result;
}
