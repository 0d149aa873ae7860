// Room for output that must be laid out before it can be sent on: an
// unnamed file in $TMPDIR (or /tmp), gone once closed, so that no signal or
// crash leaves it behind.
#pragma once

#include <cstddef>

#include "byte_sink.h"

namespace cgidrv {

// A descriptor open for reading and writing, or -1 with errno set.
int openScratchFile();

// Appends to a scratch file; false when not all was written.
bool appendToScratchFile(int scratch, const void *data, size_t size);

// Copies the whole of a scratch file to the sink.
bool copyScratchFile(int scratch, ByteSink &output);

}  // namespace cgidrv
