#include "tools/gp4/stop.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <system_error>
#include <thread>

#include "tools/ending_signal.h"
#include "tools/gp4/terminal.h"

namespace gp4tool {

std::atomic<int> interrupted{0};

namespace {

// How long the workers are given to stop after the first stop signal.
constexpr int kStopGraceMs = 2000;

bool isStopSignal(int signal) { return signal == SIGINT || signal == SIGTERM || signal == SIGHUP; }

// The signals the signal thread takes during a conversion. SIGPIPE and
// SIGXFSZ are ignored instead: a write to a closed pipe, or past the file
// size limit, fails that output with its reason, and the batch goes on.
constexpr int kHandledSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGALRM, SIGUSR1, SIGUSR2, SIGXCPU};

// A line on standard error when the grace period ran out, written only if
// it can go at once: standard error may be a pipe nobody reads either.
void sayStopOverdue() {
  const char text[] = "gp4: interrupted: an image in flight could not be stopped within 2 s (its output "
                      "takes no more bytes); ended, the temporary files removed\n";
  pollfd error{STDERR_FILENO, POLLOUT, 0};
  if (poll(&error, 1, 0) == 1 && (error.revents & POLLOUT)) (void)!write(STDERR_FILENO, text, sizeof text - 1);
}

}  // namespace

void StopControl::publishSlots(InFlight *slots, size_t count) {
  inFlight_ = slots;
  inFlightCount_ = count;
}

// Unlinks the temporary files in flight. A file being made is waited for (a
// few milliseconds at most), so that none escapes between its creation and
// its publication.
void StopControl::removeTemporaries() {
  endingNow_ = true;
  InFlight *slots = inFlight_.load();
  const size_t count = inFlightCount_.load();
  for (size_t i = 0; slots && i < count; ++i) {
    const timespec pause{0, 1000000};
    for (int waited = 0; slots[i].state.load() == kCreating && waited < 1000; ++waited) nanosleep(&pause, nullptr);
    if (slots[i].state.load() == kCreated) unlink(slots[i].temporary);
  }
}

void StopControl::dieBy(int signal) { tools::endBySignal(signal); }

// The first stop: sets the flag and wakes the waiters (the byte stays: every
// waiter sees it). False when a stop had already begun.
bool StopControl::beginStop(int signal) {
  int none = 0;
  if (!interrupted.compare_exchange_strong(none, signal)) return false;
  if (wakePipe_[1] >= 0) {
    const char byte = 1;
    (void)!write(wakePipe_[1], &byte, 1);
  }
  return true;
}

// The signal thread: the first stop signal begins the stop; the workers then
// have kStopGraceMs to end. A second signal, any other one, or the end of the
// grace period ends the tool. The wait wakes every 100 ms while no stop has
// begun, to see a stop the tool began itself (signalSelf).
void StopControl::takeSignals() {
  using Clock = std::chrono::steady_clock;
  bool stopping = false;
  Clock::time_point deadline{};
  for (;;) {
    if (!stopping && interrupted != 0) {
      stopping = true;
      deadline = Clock::now() + std::chrono::milliseconds(kStopGraceMs);
    }
    const auto left = stopping ? std::max<long long>(0, std::chrono::duration_cast<std::chrono::nanoseconds>(
                                                            deadline - Clock::now()).count())
                               : 100000000LL;
    const timespec wait{static_cast<time_t>(left / 1000000000), static_cast<long>(left % 1000000000)};
    const int signal = sigtimedwait(&handledSignals_, nullptr, &wait);
    if (signal < 0 && errno == EAGAIN && stopping) {
      removeTemporaries();
      sayStopOverdue();
      dieBy(interrupted);
    }
    if (signal < 0) continue;
    if (isStopSignal(signal) && beginStop(signal)) continue;
    removeTemporaries();
    dieBy(signal);
  }
}

void StopControl::start(Terminal &terminal) {
  if (pipe2(wakePipe_, O_CLOEXEC | O_NONBLOCK) != 0) wakePipe_[0] = wakePipe_[1] = -1;
  sigemptyset(&handledSignals_);
  for (int signal : kHandledSignals) {
    struct sigaction old {};
    if (sigaction(signal, nullptr, &old) == 0 && old.sa_handler == SIG_IGN) continue;
    sigaddset(&handledSignals_, signal);
  }
  pthread_sigmask(SIG_BLOCK, &handledSignals_, nullptr);
  try {
    std::thread([this] { takeSignals(); }).detach();
  } catch (const std::system_error &) {
    // No thread to take them: the signals end the tool as they would any
    // program, without the clean-up.
    pthread_sigmask(SIG_UNBLOCK, &handledSignals_, nullptr);
    terminal.say("cannot start the thread that takes signals: a stop will leave temporary files");
  }
  signal(SIGPIPE, SIG_IGN);
  signal(SIGXFSZ, SIG_IGN);
}

// The first stop is begun here, in the worker that asks for it, so that no
// other worker finishes its image in the time the signal thread takes to
// run; any other signal is sent, and ends the tool through the signal thread.
void StopControl::signalSelf(int signal) {
  if (!sigismember(&handledSignals_, signal)) {
    kill(getpid(), signal);  // ignored since the start, or not one the tool takes
    return;
  }
  if (isStopSignal(signal) && beginStop(signal)) return;
  kill(getpid(), signal);
  const timespec pause{0, 1000000};
  for (int waited = 0; waited < 5000; ++waited) nanosleep(&pause, nullptr);  // the tool ends meanwhile
}

}  // namespace gp4tool
