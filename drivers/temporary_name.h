// The name of the temporary file that stands in for an output until it is
// whole, shared by the reference driver and the tools that write outputs
// (gp4, cfbtool create), so that a file left by any of them reads the same:
// beside the output, TARGET.part<pid>-<n>; where that name would be longer
// than the folder's file system takes, .<tool>-<pid>-<n>.part in the same
// folder. Header only: the driver is a library of its own.
#pragma once

#include <string>

namespace temporary_name {

// What follows the output's name: ".part<pid>-<n>".
inline std::string partSuffix(long pid, unsigned n) {
  return ".part" + std::to_string(pid) + "-" + std::to_string(n);
}

// The short form for a long output name: ".<tool>-<pid>-<n>.part".
inline std::string shortForm(const char *tool, long pid, unsigned n) {
  return std::string(".") + tool + "-" + std::to_string(pid) + "-" + std::to_string(n) + ".part";
}

}  // namespace temporary_name
