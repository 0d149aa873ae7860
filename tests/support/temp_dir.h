// A scratch folder for one test, made in $TMPDIR (or /tmp) and removed with
// everything in it when the test ends.
#pragma once

#include <stdlib.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

namespace ibgp4_test {

class TempDir {
 public:
  explicit TempDir(const std::string &prefix = "ibgp4-test") {
    std::string pattern = (std::filesystem::temp_directory_path() / (prefix + "-XXXXXX")).string();
    if (!mkdtemp(pattern.data())) throw std::runtime_error("cannot make a scratch folder from " + pattern);
    path_ = pattern;
  }
  ~TempDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  TempDir(const TempDir &) = delete;
  TempDir &operator=(const TempDir &) = delete;

  const std::filesystem::path &path() const { return path_; }
  // The folder as text, for building search paths and the like.
  std::string str() const { return path_.string(); }
  // A file of the folder, which need not exist.
  std::string file(const std::string &name) const { return (path_ / name).string(); }

  // Makes `name` (and the folders on its way) holding one byte.
  std::string touch(const std::string &name) const {
    std::filesystem::create_directories(std::filesystem::path(file(name)).parent_path());
    std::ofstream(file(name)) << "x";
    return file(name);
  }
  // Makes `name` holding `bytes`; its path.
  std::string write(const std::string &name, const std::vector<uint8_t> &bytes) const {
    std::ofstream out(file(name), std::ios::binary);
    out.write(reinterpret_cast<const char *>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    if (!out) throw std::runtime_error("cannot write " + file(name));
    return file(name);
  }

 private:
  std::filesystem::path path_;
};

}  // namespace ibgp4_test
