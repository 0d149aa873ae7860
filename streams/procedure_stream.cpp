// Procedure streams: every transfer, positioning and the close go to the
// caller's OrxStreamProc with the instance its open returned (or the one
// given with mode -1); the stream buffers nothing.
#include "internal.h"

using namespace orxio;

namespace {

int32_t readProcedure(void *, OrxStream *s, void *destination, int32_t count) {
  return static_cast<int32_t>(s->proc(s->procInstance, ORX_PROC_READ, reinterpret_cast<intptr_t>(destination), count));
}

int32_t writeProcedure(void *, OrxStream *s, const void *source, int32_t count) {
  return static_cast<int32_t>(s->proc(s->procInstance, ORX_PROC_WRITE, reinterpret_cast<intptr_t>(source), count));
}

// The procedure receives the address of the offset.
int32_t seekProcedure(void *, OrxStream *s, int32_t offset, int32_t origin) {
  int32_t where = offset;
  return static_cast<int32_t>(s->proc(s->procInstance, ORX_PROC_SEEK, reinterpret_cast<intptr_t>(&where), origin));
}

// There is no window to load, and nothing is buffered to write back.
int32_t fillProcedure(void *, OrxStream *) { return -1; }
int32_t flushProcedure(void *, OrxStream *) { return 0; }

// The procedure's answer to the close is not passed on.
int32_t closeProcedure(void *, OrxStream *s) {
  s->proc(s->procInstance, ORX_PROC_CLOSE, 0, 0);
  return 0;
}

}  // namespace

namespace orxio {

const Procedures kHostProcedure = {readProcedure,  writeProcedure, seekProcedure,
                                   fillProcedure, flushProcedure, closeProcedure};

}  // namespace orxio
