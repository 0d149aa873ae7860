#include "tools/gp4/terminal.h"

#include <cstdarg>
#include <cstdio>
#include <string>

namespace gp4tool {

void Terminal::clearProgressLocked() {
  if (progressShown_) {
    std::fputs("\r\033[K", stderr);
    progressShown_ = false;
  }
}

void Terminal::say(const char *format, ...) {
  std::lock_guard<std::mutex> hold(lock_);
  clearProgressLocked();
  std::fputs("gp4: ", stderr);
  va_list args;
  va_start(args, format);
  std::vfprintf(stderr, format, args);
  va_end(args);
  std::fputc('\n', stderr);
}

void Terminal::startProgress(bool enabled, size_t files, size_t workers) {
  enabled_ = enabled;
  files_ = files;
  percent_.assign(workers, 0);
}

void Terminal::updateProgress(size_t worker, int32_t percent) {
  if (!enabled_ || worker >= percent_.size()) return;
  if (percent < 0) percent = 0;
  if (percent > 100) percent = 100;
  std::lock_guard<std::mutex> hold(lock_);
  if (percent_[worker] == percent) return;
  percent_[worker] = percent;
  drawLocked();
}

void Terminal::fileFinished(size_t worker) {
  std::lock_guard<std::mutex> hold(lock_);
  if (worker < percent_.size()) percent_[worker] = 0;
  ++done_;
  if (enabled_) drawLocked(true);
}

void Terminal::endProgress() {
  if (!enabled_) return;
  std::lock_guard<std::mutex> hold(lock_);
  clearProgressLocked();
}

// Redraws at most every 50 ms, unless forced (a file finished). The caller
// holds lock_.
void Terminal::drawLocked(bool force) {
  auto now = std::chrono::steady_clock::now();
  if (!force && progressShown_ && now - last_ < std::chrono::milliseconds(50)) return;
  last_ = now;
  double share = static_cast<double>(done_);
  for (int32_t p : percent_) share += p / 100.0;
  const int percent = files_ ? static_cast<int>(share * 100 / files_) : 100;
  constexpr int kWidth = 30;
  const int filled = percent * kWidth / 100;
  std::string bar(static_cast<size_t>(filled), '#');
  bar.append(static_cast<size_t>(kWidth - filled), '.');
  std::fprintf(stderr, "\r[%s] %3d%%  %zu/%zu", bar.c_str(), percent, done_.load(), files_);
  progressShown_ = true;
}

}  // namespace gp4tool
