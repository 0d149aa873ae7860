// The worker pool of gp4 convert: `--jobs` workers take the jobs in turn,
// each converting one file at a time; the outcomes are counted and summed up.
#pragma once

#include <string>
#include <vector>

#include "tools/gp4/plan.h"
#include "tools/gp4/session.h"

namespace gp4tool {

// Runs the jobs; returns the exit status (128 + the signal after a stop).
int runJobs(Session &session, const std::vector<Job> &jobs, const std::string &format);

}  // namespace gp4tool
