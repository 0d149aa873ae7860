// What every conversion and query of one run of the tool shares: the filter,
// the options, the terminal, the stop, the state of the standard streams at
// the start, and the test hooks. Made once in main and passed down.
#pragma once

#include <signal.h>

#include <atomic>
#include <vector>

#include "tools/gp4/filter_library.h"
#include "tools/gp4/options.h"
#include "tools/gp4/stop.h"
#include "tools/gp4/terminal.h"
#include "tools/output_path.h"

namespace gp4tool {

// Standard input, output and error that were closed when the tool started.
// They are opened on /dev/null at once, so that no file the tool opens later
// takes their numbers (an image written to "standard output" would land in
// it); '-' then names a closed stream and fails.
struct StandardStreams {
  bool closed[3] = {false, false, false};
  tools::InheritedDescriptors inherited;  // the caller's descriptors, which outputs may name
};

// GP4_INTERRUPT_AFTER_POLLS=N makes the tool interrupt itself after N polls,
// so that the handling of Ctrl-C can be tested without timing; N,M,...
// interrupts after each count in the list (50,50: twice at the 50th poll).
// GP4_INTERRUPT_ON_REPORT=1 interrupts when the filter reports an error.
// GP4_INTERRUPT_SIGNAL=N makes those interrupts signal N (default SIGINT).
struct TestHooks {
  std::vector<long> interruptAfterPolls;
  std::atomic<long> polls{0};
  bool interruptOnReport = false;
  int interruptSignal = SIGINT;
};

struct Session {
  const Filter &filter;
  Options &options;
  Terminal &terminal;
  StopControl &stop;
  const StandardStreams &standard;
  TestHooks &hooks;
};

}  // namespace gp4tool
