// Helpers of the command-line tests: shell quoting, a temporary folder that
// removes itself, reading a whole file, and running gp4 and cfbtool.
#pragma once

#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>

#include "support/shell.h"
#include "support/temp_dir.h"

namespace tooltest {

using ibgp4_test::Quote;

using ibgp4_test::TempDir;

inline std::string read(const std::filesystem::path &path) { return ibgp4_test::ReadWholeFile(path.string()); }

struct Result {
  int code = -1;
  std::string out, err;
};

// Runs gp4 of the build with the arguments (already quoted as needed)
// through the shell, after `environment` (VAR=value ...).
inline Result gp4(const std::string &arguments, const std::string &environment = "",
                  const std::string &input = "/dev/null") {
  TempDir scratch;
  const std::string out = scratch.file("out"), err = scratch.file("err");
  const std::string command = environment + " " + Quote(std::string(GP4_BIN_DIR) + "/gp4") + " " + arguments +
                              " >" + Quote(out) + " 2>" + Quote(err) + " <" + Quote(input);
  const int status = std::system(command.c_str());
  Result result;
  result.code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  result.out = read(out);
  result.err = read(err);
  return result;
}

const std::filesystem::path kBin = GP4_BIN_DIR;
const std::filesystem::path kSample = std::filesystem::path(IBGP4_SOURCE_DIR) / "samples" / "drawing.cal";

// A tool of the build (gp4, cfbtool), quoted for the shell.
inline std::string toolCommand(const char *name) { return Quote((kBin / name).string()); }

// The exit status of a shell command (128 + the signal that ended it).
inline int exitStatus(const std::string &command) {
  const int status = std::system(command.c_str());
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// Runs TOOL (gp4 or cfbtool) with the arguments, already quoted, standard
// output going to `output`; its exit status and standard error.
inline Result runTool(const std::string &tool, const std::string &arguments, const std::string &output = "/dev/null") {
  TempDir scratch;
  const std::string err = scratch.file("err");
  Result result;
  result.code = exitStatus(Quote((kBin / tool).string()) + " " + arguments + " >" + Quote(output) + " 2>" +
                           Quote(err) + " </dev/null");
  result.err = read(err);
  return result;
}

inline bool isSymlink(const std::filesystem::path &path) {
  struct stat info;
  return lstat(path.c_str(), &info) == 0 && S_ISLNK(info.st_mode);
}

inline void writeFile(const std::filesystem::path &path, const std::string &bytes) {
  std::ofstream out(path, std::ios::binary);
  out << bytes;
}

}  // namespace tooltest
