// Control blocks made from a stream's block by other layers of the library,
// the tables of blocks that carry none, and the transfers that reach the
// bytes beneath a block through the table of the stream it was made from.
#include "control_block.h"
#include "internal.h"

#include <cstring>

using namespace orxio;

namespace {

ControlBlock *controlBlock(void *handle) { return static_cast<ControlBlock *>(blockData(handle)); }

}  // namespace

namespace orxio {

// kNoKind has no table: kindOf never answers it.
const Procedures *const kProceduresOfKind[8] = {nullptr,         &kNamedFile,     &kCallerFile, &kMemoryBlock,
                                                &kHostProcedure, &kDocumentEntry, &kNamedPipe,  &kCallerPipe};

Kind kindFromFields(const OrxStream *s, bool document) {
  if (s->proc) return Kind::kHostProcedure;
  if (document && s->docMode) return Kind::kDocumentEntry;
  if (s->fillPos == -1) return Kind::kMemoryBlock;
  return s->borrowed ? Kind::kCallerFile : Kind::kNamedFile;
}

void *copyBlock(void *stream) {
  void *handle = GlobalAlloc(GMEM_ORX, sizeof(ControlBlock));
  if (!handle) return nullptr;
  ControlBlock *copy = static_cast<ControlBlock *>(GlobalLock(handle));
  std::memcpy(&copy->fields, GlobalLock(stream), sizeof(OrxStream));
  copy->kind = kindOf(stream);
  copy->source = sourceKindOf(stream);
  return handle;
}

void useDocumentProcedures(void *block) {
  ControlBlock *b = controlBlock(block);
  if (b->source != Kind::kHostProcedure) b->kind = Kind::kDocumentEntry;
}

void detachFromSource(void *block) {
  ControlBlock *b = controlBlock(block);
  OrxStream *s = &b->fields;
  s->file = nullptr;
  s->buffer = nullptr;
  s->ownerPointer = nullptr;
  s->proc = nullptr;
  s->procInstance = 0;
  startEmptyWindow(s);
  s->dirty = 0;
  s->ownBuffer = 0;
  b->kind = b->source = s->borrowed ? Kind::kCallerFile : Kind::kNamedFile;
}

int32_t seekSource(void *block, int32_t offset, int32_t origin) {
  return sourceOf(block)->seek(block, lockStream(block), offset, origin);
}

int32_t readSource(void *block, void *destination, int32_t count) {
  return sourceOf(block)->read(block, lockStream(block), destination, count);
}

int32_t readLongsFromSource(void *block, uint32_t *values, int32_t count) {
  return readValues(readSource, block, values, count, 4, false);
}

int32_t readStructFromSource(void *block, const char *format, void *destination, uint32_t count) {
  return readRecords(readSource, block, format, destination, count);
}

}  // namespace orxio
