// One table of procedures per kind of stream. orxOpen chooses the kind once,
// from the source it is given, and keeps it beside the control block: the
// block a handle names is a ControlBlock, the public OrxStream record followed
// by the kind, so that OrxStream keeps its layout. Every entry point of the
// library calls the block's table; no code works a stream's kind out of its
// fields, except for a bare record that carries none (kindFromFields).
//
// Kinds and what serves them:
//   named file      a path, "stdin" or "stdout": a window on the file, closed
//                   with the stream
//   caller's file   a FILE * given with mode -1: a window on it, left open
//   named pipe,     the same on a system file stream that cannot be
//   caller's pipe   positioned (a pipe, a FIFO, a terminal): read and written
//                   in sequence, never positioned outside the window
//   memory block    the owner's block is the window, grown on writes
//   host procedure  every call goes to the OrxStreamProc
//   document entry  a block made by the compound-document layer: reads and
//                   seeks reach its entry (docRead, docSeek), the other calls
//                   go to the stream it was made from; the table is defined
//                   by the storage layer. A block made from a procedure
//                   stream keeps that kind: its procedure serves every call.
#pragma once

#include <ibgp4/streams.h>

#include <cstdint>

#include "platform/platform.h"

namespace orxio {

struct Procedures {
  int32_t (*read)(void *stream, OrxStream *s, void *destination, int32_t count);
  int32_t (*write)(void *stream, OrxStream *s, const void *source, int32_t count);
  int32_t (*seek)(void *stream, OrxStream *s, int32_t offset, int32_t origin);
  int32_t (*fill)(void *stream, OrxStream *s);   // FillOrxIOBuf
  int32_t (*flush)(void *stream, OrxStream *s);  // FlushOrxIO
  // Releases what the stream holds (not the control block): orxClose's result.
  int32_t (*close)(void *stream, OrxStream *s);
};

extern const Procedures kNamedFile;
extern const Procedures kCallerFile;
extern const Procedures kMemoryBlock;
extern const Procedures kHostProcedure;
extern const Procedures kDocumentEntry;  // storage/stream.cpp
extern const Procedures kNamedPipe;
extern const Procedures kCallerPipe;

// The kinds, as a block records them; kNoKind in a block that carries none.
enum class Kind : uint32_t {
  kNoKind,
  kNamedFile,
  kCallerFile,
  kMemoryBlock,
  kHostProcedure,
  kDocumentEntry,
  kNamedPipe,
  kCallerPipe,
};
extern const Procedures *const kProceduresOfKind[8];  // indexed by Kind

// A window on a system file stream, positioned or read in sequence.
inline bool onSystemFileKind(Kind kind) {
  return kind == Kind::kNamedFile || kind == Kind::kCallerFile || kind == Kind::kNamedPipe ||
         kind == Kind::kCallerPipe;
}

// File and memory streams read out of a window: orxRead takes a single byte
// straight from it, and the decoder may borrow it.
inline bool readsWindow(Kind kind) {
  return onSystemFileKind(kind) || kind == Kind::kMemoryBlock;
}

// The block behind every handle that orxOpen or the compound-document layer
// makes. `source` is the kind of the stream the block was opened on or
// copied from: the way to the bytes beneath, which the document layer uses
// to read its sectors; for a block orxOpen made it equals `kind`. Two 32-bit
// codes rather than two table addresses keep the block's heap allocation as
// large as the bare record's was (272 bytes with malloc's header), so that
// the windows allocated after it land where they did: one 16 bytes larger
// moved a file window against callers' buffers and halved the speed of
// 4,096-byte reads in the benchmark.
struct ControlBlock {
  OrxStream fields;
  Kind kind;
  Kind source;
};

// The kind of a block that carries none: a control block of only the
// OrxStream record, made by a caller who copied a stream's block. Its kind
// follows from its fields as the record documents them (procedure, docMode,
// fillPos -1 for memory); `document` false gives the kind beneath docMode.
Kind kindFromFields(const OrxStream *s, bool document);

// The data address of a movable block, as GlobalLock gives it, read from the
// block's header: the transfer calls run once per byte for some callers.
// GlobalLock would also store the back-link byte that GlobalHandle reads;
// orxOpen locks each block it makes once, which sets it. GlobalUnlock does
// nothing, so nothing is unlocked, and no address is kept between calls.
inline void *blockData(void *handle) { return platform::blockHeader(handle)->data; }

inline const ControlBlock *controlBlockOf(void *handle) {
  if (platform::blockHeader(handle)->size < sizeof(ControlBlock)) return nullptr;
  const ControlBlock *block = static_cast<const ControlBlock *>(blockData(handle));
  return block->kind != Kind::kNoKind ? block : nullptr;
}

inline Kind kindOf(void *handle) {
  if (const ControlBlock *block = controlBlockOf(handle)) return block->kind;
  return kindFromFields(static_cast<const OrxStream *>(blockData(handle)), true);
}

inline Kind sourceKindOf(void *handle) {
  if (const ControlBlock *block = controlBlockOf(handle)) return block->source;
  return kindFromFields(static_cast<const OrxStream *>(blockData(handle)), false);
}

inline const Procedures *proceduresOf(void *handle) {
  return kProceduresOfKind[static_cast<uint32_t>(kindOf(handle))];
}
inline const Procedures *sourceOf(void *handle) {
  return kProceduresOfKind[static_cast<uint32_t>(sourceKindOf(handle))];
}

}  // namespace orxio
