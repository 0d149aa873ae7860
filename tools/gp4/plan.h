// The jobs of gp4 convert: one per input, each with its output's name
// (beside the name given, in DIR, or in a tree below DIR with --parents),
// an output that two inputs would share or that is one of the run's inputs
// refused before anything is written.
#pragma once

#include <string>
#include <vector>

#include "tools/gp4/session.h"

namespace gp4tool {

struct Job {
  std::string input, output;
  std::string refusal;  // why the job is not converted, said at its turn
};

// The jobs of the command line and their format; -1, or the exit status of
// a usage error or of an output folder that cannot be made. The single form
// (IN OUT) leaves only IN among the options' inputs.
int planJobs(Session &session, std::vector<Job> &jobs, std::string &format);

// Creates `folder` and the folders above it that are missing; false with
// the reason in `why`.
bool makeFolders(const std::string &folder, std::string &why);

// The folder of a path ("." for none).
std::string folderOf(const std::string &path);

}  // namespace gp4tool
