// Chief header of the stream I/O library: what the library's other layers
// use. The OrxStream control block, the OrxSource descriptor and the
// OrxStreamProc protocol are public (<ibgp4/streams.h>); beside them, the
// table of procedures of each kind of stream (procedures.h), what the
// compound-document layer does with a stream's block (control_block.h) and
// the window lent to the Group 4 decoder (window_loan.h). The helpers that
// only the library's own files share are in internal.h.
#pragma once

#include <ibgp4/streams.h>

#include "control_block.h"
#include "procedures.h"
#include "window_loan.h"

namespace orxio {

// Index of the last byte of a file stream's window.
constexpr int32_t kWindowLast = ORX_BUFFER_SIZE - 1;

// An empty window at offset 0 whose capacity ends at index `last`: nothing
// buffered, the next fill reads from the start.
inline void startEmptyWindow(OrxStream *s, int32_t last = kWindowLast) {
  s->bufferPos = 0;
  s->bufferEnd = -1;
  s->bufferLast = last;
  s->bufferStart = 0;
  s->fillPos = 0;
}

}  // namespace orxio
