// How a run stops. SIGINT, SIGTERM and SIGHUP ask the conversions to stop:
// the filter is told at its next poll, each image in flight is dropped by the
// driver, and the tool ends by the same signal (exit status 130, 143, 129 in
// a shell). A second one of them, and any other signal that ends a process,
// ends the tool at once, after the temporary files of the images in flight
// are removed; so does the end of a grace period after the first, when a
// worker cannot stop (blocked writing to a reader that does not read).
//
// The signals are taken by a thread of their own (sigwait) and blocked in
// every other thread, the workers and the driver's helpers included: what
// they do is then ordinary code, and a worker blocked in a system call does
// not keep the stop from ending the tool.
#pragma once

#include <limits.h>
#include <signal.h>

#include <atomic>
#include <cstddef>

namespace gp4tool {

class Terminal;

// The first stop signal received, or 0. Read by every worker, written only
// by the signal thread (or by a test hook's worker, beginning the stop).
extern std::atomic<int> interrupted;

// A worker's temporary file, published so that an ending signal removes it:
// `state` is kCreating while the file is being made (the path is set),
// kCreated once it exists, kFree otherwise.
enum SlotState : int { kFree = 0, kCreating = 1, kCreated = 2 };
struct InFlight {
  std::atomic<int> state{kFree};
  char temporary[PATH_MAX];
};

// The signal thread and what it needs: the wake-up pipe, the signals it
// takes and the slots of the temporary files in flight. One lives for the
// whole process (the signal thread may read it at any moment).
class StopControl {
 public:
  // Blocks the handled signals in this thread, and so in every thread made
  // after it, and starts the thread that takes them. A signal ignored by
  // whoever started the tool (nohup) stays ignored.
  void start(Terminal &terminal);

  // The slots of the workers, which live until the process ends.
  void publishSlots(InFlight *slots, size_t count);
  // Whether the temporary files are being removed for good: no worker makes
  // a new one after that (it checks after publishing kCreating, the remover
  // before it reads the slots, so one of the two sees the other).
  bool endingNow() const { return endingNow_; }
  // The read end of a pipe that becomes readable when a stop begins, so
  // that a worker waiting for input wakes up; -1 before start().
  int wakeFd() const { return wakePipe_[0]; }
  // A number for the next temporary file's name.
  unsigned nextTemporaryNumber() { return temporaryCounter_.fetch_add(1); }

  // A signal of the tool's own (the test hooks), with its effect in place
  // when this returns, as a handler run at once would have it.
  void signalSelf(int signal);

  // Ends the process by `signal` itself, so that a parent (a shell running
  // a loop, a job scheduler) sees how it ended.
  [[noreturn]] static void dieBy(int signal);

 private:
  void takeSignals();
  bool beginStop(int signal);
  void removeTemporaries();

  int wakePipe_[2] = {-1, -1};
  sigset_t handledSignals_{};
  std::atomic<InFlight *> inFlight_{nullptr};
  std::atomic<size_t> inFlightCount_{0};
  std::atomic<bool> endingNow_{false};
  std::atomic<unsigned> temporaryCounter_{0};
};

}  // namespace gp4tool
