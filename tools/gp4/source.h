// How the filter is given a file: by name, in a movable memory block, or
// through the tool's stream procedure (--source proc, and every input that
// cannot be positioned, read from a buffer).
#pragma once

#include <cstdint>
#include <string>

#include "tools/gp4/cals_header.h"
#include "tools/gp4/filter_library.h"
#include "tools/gp4/streamed_input.h"

namespace gp4tool {

// The stream procedure: the filter reads the file through the tool. The
// open's instance is the Run; the stream it makes is the instance of the rest.
intptr_t streamProc(intptr_t instance, int32_t operation, intptr_t a, intptr_t b);

// The source file in a movable block, laid out as the stream library reads
// memory blocks: the data, then one 0xFF byte. Null with errno set when the
// path is not a readable regular file or the block cannot be had.
void *loadIntoMemory(const Filter &filter, const std::string &path);

// The name under which the filter opens a file: the stream library takes
// "stdin" and "stdout" for the process's own streams, so a file of that name
// is given as ./stdin.
std::string filterPath(const std::string &path);

// The header as the tool sees it, before the filter reads the file: from the
// buffer of a streamed input (its first 2048 bytes are read here), else from
// a regular file.
HeaderFacts factsBeforeImport(const std::string &input, StreamedInput *streamed);

}  // namespace gp4tool
