// Ending the process as a signal asks, after the tool's own clean-up: the
// signal's default action, so that the exit status is 128 + its number.
#pragma once

#include <signal.h>
#include <unistd.h>

namespace tools {

// Async-signal-safe. Returns only if the default action does not end the
// process, which for the signals the tools catch it does; _exit covers the
// rest.
[[noreturn]] inline void endBySignal(int signal) {
  struct sigaction action {};
  action.sa_handler = SIG_DFL;
  sigemptyset(&action.sa_mask);
  sigaction(signal, &action, nullptr);
  sigset_t only;
  sigemptyset(&only);
  sigaddset(&only, signal);
  sigprocmask(SIG_UNBLOCK, &only, nullptr);
  raise(signal);
  _exit(128 + signal);
}

}  // namespace tools
