// Helpers of the graphics tests: scratch folders, environment changes that are
// undone, and the recording driver's call log.
#pragma once

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <ibgp4/ibgp4.h>

#include "support/temp_dir.h"

namespace graphics_test {

namespace fs = std::filesystem;

inline const std::string kRecorderDir = IBGP4_RECORDER_DIR;
inline const std::string kRecorder = kRecorderDir + "/cgidrv.flt";

using ibgp4_test::TempDir;

// Sets (or with nullopt unsets) an environment variable until destroyed.
class EnvGuard {
 public:
  EnvGuard(const char *name, std::optional<std::string> value) : name_(name) {
    if (const char *old = std::getenv(name)) old_ = old;
    if (value) setenv(name, value->c_str(), 1);
    else unsetenv(name);
  }
  ~EnvGuard() {
    if (old_) setenv(name_.c_str(), old_->c_str(), 1);
    else unsetenv(name_.c_str());
  }

 private:
  std::string name_;
  std::optional<std::string> old_;
};

// Points the recording driver at a fresh log and sets its failures; puts
// the recording driver's folder alone on the library search path.
class Recording {
 public:
  explicit Recording(const std::string &failures = "")
      : log_(dir_.file("calls.log")),
        logEnv_("IBGP4_RECORDER_LOG", log_),
        failEnv_("IBGP4_RECORDER_FAIL", failures),
        libraryPath_("LD_LIBRARY_PATH", kRecorderDir),
        path_("PATH", "/nonexistent") {}

  std::vector<std::string> calls() const {
    std::vector<std::string> lines;
    std::ifstream in(log_);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }
  // The calls whose line starts with one of the given slot numbers or names.
  std::vector<std::string> calls(const std::vector<std::string> &only) const {
    std::vector<std::string> picked;
    for (const std::string &line : calls()) {
      std::string head = line.substr(0, line.find(' '));
      for (const std::string &want : only)
        if (head == want) picked.push_back(line);
    }
    return picked;
  }
  // The slot numbers and entry names in call order.
  std::vector<std::string> sequence() const {
    std::vector<std::string> heads;
    for (const std::string &line : calls()) heads.push_back(line.substr(0, line.find(' ')));
    return heads;
  }
  const TempDir &dir() const { return dir_; }

 private:
  TempDir dir_;
  std::string log_;
  EnvGuard logEnv_, failEnv_, libraryPath_, path_;
};

// A host's status procedure that records every call: "kind code value1
// value2 level". Polls (kind 0, code 0) are answered with pollAnswer, the
// escape confirmation (kind 2, code 61) with confirmAnswer, the rest with 0.
struct Host {
  std::vector<std::string> calls;
  int32_t pollAnswer = 0, confirmAnswer = 0;
  StatusRecord record{};

  Host() {
    record.statusData = reinterpret_cast<intptr_t>(this);
    record.statusProc = &Host::proc;
  }
  static int32_t proc(intptr_t data, int32_t kind, int32_t code, int32_t value1, int32_t value2, int32_t level,
                      intptr_t *) {
    Host *host = reinterpret_cast<Host *>(data);
    host->calls.push_back(std::to_string(kind) + " " + std::to_string(code) + " " + std::to_string(value1) +
                          " " + std::to_string(value2) + " " + std::to_string(level));
    if (kind == 0 && code == 0) return host->pollAnswer;
    if (kind == 2 && code == 61) return host->confirmAnswer;
    return 0;
  }
  // The error reports (kind 3) only, as their codes.
  std::vector<int32_t> errors() const {
    std::vector<int32_t> codes;
    for (const std::string &call : calls)
      if (call.rfind("3 ", 0) == 0) codes.push_back(std::stoi(call.substr(2)));
    return codes;
  }
};

}  // namespace graphics_test
