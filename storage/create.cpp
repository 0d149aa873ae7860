// Creating a document: the root storage with the in-memory header, tables
// and directory, sub-storages, and streams that accept writes. Entries go
// into the directory table in creation order and are linked into the
// sibling tree of their parent as they are made.
#include "storage/writer.h"

#include <cstring>

namespace {

constexpr uint32_t kFirstDirectoryRoom = 4;

// Names fit the 64-byte UTF-16 field with their terminator: 31 characters.
bool NameAccepted(const char *name) {
  return name && std::strlen(name) <= kMaxNameChars;
}

uint32_t *NewFreeTable(uint32_t entries) {
  uint32_t *table = static_cast<uint32_t *>(orxPtrGlobalAlloc(entries * sizeof(uint32_t)));
  if (table) std::memset(table, 0xFF, entries * sizeof(uint32_t));
  return table;
}

void **OpenList(WriterState *state) { return reinterpret_cast<void **>(state + 1); }

// Room for one more record in the directory table. It grows by four records
// while small and doubles later, so that many entries cost linear time.
bool DirectoryRoom(OrxStream *block) {
  DirectoryEntry *table = DirectoryOf(block);
  const uint32_t count = StateOf(block)->entryCount;
  const uint32_t capacity = GlobalSize(orxPtrGlobalHandle(table)) / sizeof(DirectoryEntry);
  if (count < capacity) return true;
  const uint64_t grown = capacity < 64 ? uint64_t{capacity} + 4 : uint64_t{capacity} * 2;
  if (grown * sizeof(DirectoryEntry) > UINT32_MAX) return false;
  void *larger = orxPtrGlobalReAlloc(table, static_cast<uint32_t>(grown * sizeof(DirectoryEntry)), GMEM_ORX);
  if (!larger) return false;
  SetCellTable(block->directoryCell, larger);
  return true;
}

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

// Tree order: the longer name goes right; among equal lengths the names are
// compared byte by byte over the name length as signed bytes.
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

// Where a new entry was linked, so that it can be taken back.
struct EntryLink {
  uint32_t holder;
  uint32_t *slot;
};

bool LinkEntry(OrxStream *parent, uint32_t index, EntryLink *link) {
  DirectoryEntry *table = DirectoryOf(parent);
  WriterState *state = StateOf(parent);
  const uint32_t count = state->entryCount;
  uint32_t holder = parent->entryIndex;
  // Names often come in ascending order. A name above the largest one of the
  // tree would be passed right at every level down to it, so it is linked
  // there at once.
  if (state->spineParent == holder && state->spineEnd < count && table[holder].child != kNoStream) {
    const uint32_t end = state->spineEnd;
    const int order = CompareEntries(table[index], table[end]);
    if (order == 0) return false;
    if (order > 0) {
      table[end].rightSibling = index;
      if (link) *link = {end, &table[end].rightSibling};
      state->spineEnd = index;
      return true;
    }
  }
  uint32_t *slot = &table[holder].child;
  // Every step goes one level down a tree of at most `count` entries.
  for (uint32_t steps = 0; *slot != kNoStream; ++steps) {
    const uint32_t other = *slot;
    if (other >= count || steps >= count) return false;
    const int order = CompareEntries(table[index], table[other]);
    if (order == 0) return false;
    holder = other;
    slot = order < 0 ? &table[other].leftSibling : &table[other].rightSibling;
  }
  *slot = index;
  if (link) *link = {holder, slot};
  // The largest entry is at the end of the right spine.
  uint32_t end = table[parent->entryIndex].child;
  for (uint32_t steps = 0; table[end].rightSibling < count && steps < count; ++steps) end = table[end].rightSibling;
  state->spineParent = parent->entryIndex;
  state->spineEnd = end;
  return true;
}

// The name index: every created entry but the root, by its storage and by
// its name folded as the reader's comparison folds it (stricmp: ASCII
// letters), so that a name equal to a sibling's, case-blind, is found
// without a scan of the siblings. Open addressing with linear probing, at
// most half full.

uint32_t NameHash(uint32_t parent, const char *name) {
  uint32_t hash = 2166136261u;  // FNV-1a
  auto mix = [&](uint8_t byte) { hash = (hash ^ byte) * 16777619u; };
  for (int i = 0; i < 4; ++i) mix(static_cast<uint8_t>(parent >> (8 * i)));
  for (const char *c = name; *c; ++c) mix(static_cast<uint8_t>(*c >= 'a' && *c <= 'z' ? *c - 32 : *c));
  return hash;
}

// The slot holding `entry` or, for kNoStream, the first slot free for it.
NameSlot *FindSlot(const WriterState *state, uint32_t parent, const char *name, uint32_t entry) {
  const uint32_t mask = state->nameCapacity - 1;
  for (uint32_t i = NameHash(parent, name) & mask;; i = (i + 1) & mask) {
    NameSlot *slot = &state->names[i];
    if (slot->entry == kNoStream || (slot->entry == entry && slot->parent == parent)) return slot;
  }
}

// A sibling in `parent` whose name equals `name`, case-blind.
bool NameTaken(const WriterState *state, const DirectoryEntry *table, uint32_t parent, const char *name) {
  if (!state->names) return false;
  const uint32_t mask = state->nameCapacity - 1;
  for (uint32_t i = NameHash(parent, name) & mask;; i = (i + 1) & mask) {
    const NameSlot &slot = state->names[i];
    if (slot.entry == kNoStream) return false;
    if (slot.entry != kTakenBack && slot.parent == parent && stricmp(table[slot.entry].name, name) == 0) {
      return true;
    }
  }
}

// Room for one more name; the index is rebuilt, without the slots of entries
// taken back, at four times the names it holds once it is half full.
bool NameRoom(WriterState *state, const DirectoryEntry *table) {
  if (state->names && (state->nameSlotsUsed + 1) * 2 <= state->nameCapacity) return true;
  uint32_t live = 0;
  for (uint32_t i = 0; i < state->nameCapacity; ++i) live += state->names[i].entry < kTakenBack;
  uint64_t capacity = 64;
  while (capacity < (uint64_t{live} + 1) * 4) capacity *= 2;
  if (capacity * sizeof(NameSlot) > UINT32_MAX) return false;
  NameSlot *slots = static_cast<NameSlot *>(orxPtrGlobalAlloc(static_cast<uint32_t>(capacity * sizeof(NameSlot))));
  if (!slots) return false;
  std::memset(slots, 0xFF, static_cast<size_t>(capacity * sizeof(NameSlot)));
  WriterState rebuilt = *state;
  rebuilt.names = slots;
  rebuilt.nameCapacity = static_cast<uint32_t>(capacity);
  for (uint32_t i = 0; i < state->nameCapacity; ++i) {
    const NameSlot &old = state->names[i];
    if (old.entry < kTakenBack) *FindSlot(&rebuilt, old.parent, table[old.entry].name, kNoStream) = old;
  }
  if (state->names) orxPtrGlobalFree(state->names);
  state->names = slots;
  state->nameCapacity = static_cast<uint32_t>(capacity);
  state->nameSlotsUsed = live;
  return true;
}

// Adds an entry of `type` named `name` below `parent` (a created storage);
// its number, or kNoStream when the directory cannot grow or a sibling has
// the same name, case-blind: the reader finds entries case-blind and could
// not tell the two apart.
uint32_t AddEntry(OrxStream *parent, const char *name, uint8_t type, EntryLink *link) {
  if (NameTaken(StateOf(parent), DirectoryOf(parent), parent->entryIndex, name)) return kNoStream;
  if (!DirectoryRoom(parent) || !NameRoom(StateOf(parent), DirectoryOf(parent))) return kNoStream;
  WriterState *state = StateOf(parent);
  const uint32_t index = state->entryCount;
  DirectoryEntry *table = DirectoryOf(parent);
  FillEntry(&table[index], name, type);
  // The count includes the new entry while it is linked, so that the tree
  // walk may visit it; it is taken back when the link is refused.
  state->entryCount = index + 1;
  if (!LinkEntry(parent, index, link)) {
    std::memset(&table[index], 0, sizeof table[index]);
    state->entryCount = index;
    return kNoStream;
  }
  *FindSlot(state, parent->entryIndex, name, kNoStream) = {parent->entryIndex, index};
  state->nameSlotsUsed += 1;
  return index;
}

// Takes back the entry just added (the last one, a leaf of its tree).
void RemoveLastEntry(OrxStream *parent, const EntryLink &link) {
  WriterState *state = StateOf(parent);
  DirectoryEntry *table = DirectoryOf(parent);
  const uint32_t last = state->entryCount - 1;
  FindSlot(state, parent->entryIndex, table[last].name, last)->entry = kTakenBack;
  *link.slot = kNoStream;
  state->entryCount -= 1;
  state->spineParent = kNoStream;
  std::memset(&table[state->entryCount], 0, sizeof(DirectoryEntry));
}

void FreeCreatedRoot(void *handle, OrxStream *block) {
  FreeTables(block);
  GlobalFree(handle);
}

void *CreateRoot(void *streamHandle, const char *name) {
  // The mini-stream writer finds the root entry by this name.
  if (std::strcmp(name, kRootEntryName) != 0) return nullptr;
  OrxStream *stream = LockBlock(streamHandle);
  // The stream must be a plain stream, not a storage or a created stream's
  // inner block.
  if (!stream || stream->docMode || stream->isStream || stream->fatCell || stream->directoryCell ||
      stream->header) {
    return nullptr;
  }
  void *handle = copyBlock(streamHandle);
  OrxStream *block = handle ? LockBlock(handle) : nullptr;
  if (!block) return nullptr;
  // The root block holds no I/O of its own: every write goes through the
  // stream it was created on. The tables live in the root block; the
  // stream's own block is left as it was.
  ibgp4::streams::detachFromSource(handle);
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

  block->header = orxPtrGlobalAlloc(sizeof(CompoundHeader));
  uint32_t *fat = NewFreeTable(kEntriesPerTableSector);
  if (fat && !(block->fatCell = NewCell(fat))) orxPtrGlobalFree(fat);
  uint32_t *mini = NewFreeTable(kEntriesPerTableSector);
  if (mini && !(block->miniFatCell = NewCell(mini))) orxPtrGlobalFree(mini);
  void *directory = orxPtrGlobalAlloc(kFirstDirectoryRoom * sizeof(DirectoryEntry));
  if (directory && !(block->directoryCell = NewCell(directory))) orxPtrGlobalFree(directory);
  constexpr uint32_t kFirstOpenRoom = 4;
  void *state = orxPtrGlobalAlloc(sizeof(WriterState) + kFirstOpenRoom * sizeof(void *));
  if (state && !(block->entryCountCell = NewCell(state))) orxPtrGlobalFree(state);
  if (!block->header || !block->fatCell || !block->miniFatCell || !block->directoryCell ||
      !block->entryCountCell) {
    FreeCreatedRoot(handle, block);
    return nullptr;
  }
  StateOf(block)->openCapacity = kFirstOpenRoom;
  StateOf(block)->spineParent = kNoStream;
  InitHeader(block, 1);
  HeaderOf(block)->fatSectorCount = 1;
  HeaderOf(block)->miniFatSectorCount = 1;

  // Reserve the header: sector 0 begins at offset 512.
  static const uint8_t zeros[kHeaderSize] = {};
  if (orxWrite(streamHandle, zeros, kHeaderSize) != static_cast<int32_t>(kHeaderSize)) {
    StateOf(block)->damaged = 1;
  }
  FillEntry(&DirectoryOf(block)[0], name, kTypeRoot);
  StateOf(block)->entryCount = 1;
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

bool InsertEntry(uint32_t index, OrxStream *parent) { return LinkEntry(parent, index, nullptr); }

void ReleaseWriterState(OrxStream *block) {
  WriterState *state = block->entryCountCell ? StateOf(block) : nullptr;
  if (!state || !state->names) return;
  orxPtrGlobalFree(state->names);
  state->names = nullptr;
  state->nameCapacity = 0;
}

bool ReserveOpen(OrxStream *block) {
  WriterState *state = StateOf(block);
  if (state->openCount < state->openCapacity) return true;
  const uint32_t capacity = state->openCapacity ? state->openCapacity * 2 : 4;
  void *grown = orxPtrGlobalReAlloc(state, sizeof(WriterState) + capacity * sizeof(void *), GMEM_ORX);
  if (!grown) return false;
  SetCellTable(block->entryCountCell, grown);
  StateOf(block)->openCapacity = capacity;
  return true;
}

void AddOpen(OrxStream *block, void *handle) {
  WriterState *state = StateOf(block);
  if (state->openCount < state->openCapacity) OpenList(state)[state->openCount++] = handle;
}

void RemoveOpen(OrxStream *block, void *handle) {
  WriterState *state = block->entryCountCell ? StateOf(block) : nullptr;
  if (!state) return;
  void **list = OpenList(state);
  for (uint32_t i = state->openCount; i-- > 0;) {
    if (list[i] == handle) {
      list[i] = list[--state->openCount];
      return;
    }
  }
}

void *TakeOpen(OrxStream *block) {
  WriterState *state = StateOf(block);
  if (!state->openCount) return nullptr;
  return OpenList(state)[--state->openCount];
}

extern "C" void *orxCreateStorage(void *stream, void *parent, const char *name) {
  if (!stream || !NameAccepted(name)) return nullptr;
  return parent ? CreateSubStorage(stream, parent, name) : CreateRoot(stream, name);
}

extern "C" void *orxCreateStream(void *storage, const char *name) {
  OrxStream *parent = LockBlock(storage);
  if (!IsCreatedStorage(parent) || !NameAccepted(name) || !ReserveOpen(parent)) return nullptr;
  void *handle = copyBlock(storage);
  OrxStream *block = handle ? LockBlock(handle) : nullptr;
  if (!block) return nullptr;
  void *cellHandle = GlobalAlloc(GMEM_ORX, sizeof(StagingCell));
  uint8_t *staging = static_cast<uint8_t *>(orxPtrGlobalAlloc(kStagingSize));
  void *procCell = NewProcCell(handle);
  EntryLink link{};
  const uint32_t index =
      cellHandle && staging && procCell ? AddEntry(parent, name, kTypeStream, &link) : kNoStream;
  void *stream = nullptr;
  if (index != kNoStream) {
    static_cast<StagingCell *>(GlobalLock(cellHandle))->buffer = staging;
    block->stagingCell = cellHandle;
    startEmptyWindow(block, kStagingSize);
    block->ownsTables = 0;
    block->isStream = 1;
    block->docPosition = 0;
    block->entryIndex = index;
    block->entryStart = kFreeSect;
    block->entrySize = 0;
    block->procCell = procCell;
    OrxSource source;
    std::memset(&source, 0, sizeof source);
    source.owner = reinterpret_cast<intptr_t>(procCell);
    source.proc = docProc;
    stream = orxOpen(nullptr, &source, ORX_MODE_WRITE);
    if (!stream) RemoveLastEntry(parent, link);
  }
  if (!stream) {
    if (procCell) GlobalFree(procCell);
    if (staging) orxPtrGlobalFree(staging);
    if (cellHandle) GlobalFree(cellHandle);
    GlobalFree(handle);
    return nullptr;
  }
  AddOpen(parent, handle);
  return stream;
}
