// The filter's results and reports in words a user understands, naming the
// file at fault and, where there is one, the system's reason.
#pragma once

#include <cstdint>

#include "tools/gp4/run.h"

namespace gp4tool {

// A filter result in words. Codes about the input or the output are told
// with the file's own reason where there is one (sayFailure).
const char *meaning(int32_t code);

// One report or result of the filter, in words, naming the file at fault.
void sayFailure(const Run &run, const Report &report);

// Says why a failed import failed: the input's own failure when it could not
// be read, else each error the filter reported (once per code), else its
// result.
void sayImportFailure(const Run &run, int32_t result);

}  // namespace gp4tool
