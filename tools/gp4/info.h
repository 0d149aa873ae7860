// gp4 info: one line a file (size, density, orientation), or a JSON object.
#pragma once

#include "tools/gp4/session.h"

namespace gp4tool {

// `info` is also a checker: a file convert would refuse fails, with the
// cause. Returns the exit status.
int runInfo(Session &session);

}  // namespace gp4tool
