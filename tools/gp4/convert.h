// One file's conversion: the import run with the tool's status procedure,
// the output opened by the tool and handed to the driver, and the verdict.
#pragma once

#include <string>

#include "tools/gp4/session.h"

namespace gp4tool {

enum class Outcome { Converted, Failed, Stopped, Skipped };

// Converts `input` to `output` ("" with the null format) in `format`, on
// worker `worker` whose temporary file is published in `slot`.
Outcome convertOne(Session &session, const std::string &input, const std::string &output, const std::string &format,
                   size_t worker, InFlight &slot);

}  // namespace gp4tool
