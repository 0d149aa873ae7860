// Helpers of the command-line tests: shell quoting, a temporary folder that
// removes itself, reading a whole file, and running gp4.
#pragma once

#include <stdlib.h>
#include <sys/wait.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>

#include "support/temp_dir.h"

namespace tooltest {

inline std::string quote(const std::string &text) {
  std::string quoted = "'";
  for (char c : text) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return quoted + "'";
}

using ibgp4_test::TempDir;

inline std::string read(const std::filesystem::path &path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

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
  const std::string command = environment + " " + quote(std::string(GP4_BIN_DIR) + "/gp4") + " " + arguments +
                              " >" + quote(out) + " 2>" + quote(err) + " <" + quote(input);
  const int status = std::system(command.c_str());
  Result result;
  result.code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  result.out = read(out);
  result.err = read(err);
  return result;
}

}  // namespace tooltest
