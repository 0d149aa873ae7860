// The tool's standard error: its messages and, on a terminal, the progress
// bar. One lock guards both, so that a message never lands inside the bar.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <vector>

namespace gp4tool {

class Terminal {
 public:
  // A line "gp4: ..." on standard error, clearing the bar first.
  void say(const char *format, ...) __attribute__((format(printf, 2, 3)));

  // The progress bar of a batch of `files` on `workers` workers; drawn only
  // when `enabled`.
  void startProgress(bool enabled, size_t files, size_t workers);
  // A worker's share of its current file, in percent.
  void updateProgress(size_t worker, int32_t percent);
  // A worker finished a file.
  void fileFinished(size_t worker);
  // Clears the bar.
  void endProgress();

 private:
  void clearProgressLocked();
  void drawLocked(bool force = false);

  std::mutex lock_;
  bool progressShown_ = false;  // a progress line is on the terminal
  bool enabled_ = false;
  size_t files_ = 0;
  std::atomic<size_t> done_{0};
  std::vector<int32_t> percent_;  // per worker; read and written under lock_
  std::chrono::steady_clock::time_point last_{};
};

}  // namespace gp4tool
