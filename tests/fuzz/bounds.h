// Runs a piece of work in a child process whose memory may grow by at most
// 64 MiB, for the resource-bound tests.
#pragma once

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <functional>
#include <string>

#include "support/child_exit.h"

#if defined(__SANITIZE_ADDRESS__)
#define IBGP4_UNDER_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define IBGP4_UNDER_ASAN 1
#endif
#endif


namespace bounds {

#ifndef IBGP4_UNDER_ASAN
constexpr long kMemoryBound = 64L << 20;

// The process's data size (heap and private mappings) in bytes.
inline long dataSize() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind("VmData:", 0) == 0) return std::stol(line.substr(7)) * 1024;
  return 0;
}
#endif

// Runs work in a child process whose data may grow by at most 64 MiB beyond
// what it holds at the start; the child's exit status is work's result
// (0 to 255). Under AddressSanitizer, whose shadow memory defeats the limit,
// work runs in the child without it.
inline int boundedRun(const std::function<int()> &work) {
  std::fflush(nullptr);
  const pid_t child = fork();
  if (child == 0) {
#ifndef IBGP4_UNDER_ASAN
    const rlim_t limit = static_cast<rlim_t>(dataSize() + kMemoryBound);
    const struct rlimit bound = {limit, limit};
    if (setrlimit(RLIMIT_DATA, &bound) != 0) exitChild(250);
#endif
    exitChild(work() & 0xFF);
  }
  int status = 0;
  if (child < 0 || waitpid(child, &status, 0) != child) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 1000 + WTERMSIG(status);
}

}  // namespace bounds
