// Helpers of the command-line tests: shell quoting, a temporary folder that
// removes itself, reading a whole file, and running gp4.
#pragma once

#include <stdlib.h>
#include <sys/wait.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>

namespace tooltest {

inline std::string quote(const std::string &text) {
  std::string quoted = "'";
  for (char c : text) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return quoted + "'";
}

class TempDir {
 public:
  TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "ibgp4-tool-XXXXXX").string();
    path_ = mkdtemp(pattern.data());
  }
  ~TempDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  TempDir(const TempDir &) = delete;
  TempDir &operator=(const TempDir &) = delete;
  std::string file(const std::string &name) const { return (path_ / name).string(); }
  const std::filesystem::path &path() const { return path_; }

 private:
  std::filesystem::path path_;
};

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
