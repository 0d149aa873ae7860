// gp4: converts GP4 (CALS Type 1, Group 4) drawings to PNG, PBM, TIFF or PDF.
//
// It is an ordinary host of the filter: it loads ibgp4.flt at run time, finds
// the filter's entries through the table that fltLoadPointers hands out, and
// imports with the reference driver cgidrv.flt, which it makes the filter find
// by putting its own folder (and the installed library folder) first on
// LD_LIBRARY_PATH.
//
// The units: options (the command line), plan (the jobs and their outputs'
// names), pool (the workers), convert (one file's import), info, output (the
// files the tool writes), source and streamed_input (how the filter reads a
// file), cals_header, messages, terminal (messages and the progress bar) and
// stop (signals).
#include <dlfcn.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <type_traits>
#include <vector>

#include "tools/gp4/info.h"
#include "tools/gp4/plan.h"
#include "tools/gp4/pool.h"
#include "tools/gp4/session.h"
#include "tools/output_path.h"

using namespace gp4tool;

namespace {

StandardStreams openClosedStandardStreams() {
  StandardStreams standard;
  standard.inherited = tools::InheritedDescriptors::record();  // before the tool opens any file of its own
  for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
    if (fcntl(fd, F_GETFD) >= 0 || errno != EBADF) continue;
    standard.closed[fd] = true;
    const int opened = open("/dev/null", fd == STDIN_FILENO ? O_RDONLY : O_WRONLY);
    if (opened >= 0 && opened != fd) {
      dup2(opened, fd);
      close(opened);
    }
  }
  return standard;
}

void readTestHooks(TestHooks &hooks) {
  if (const char *after = std::getenv("GP4_INTERRUPT_AFTER_POLLS")) {
    for (const char *at = after; *at;) {
      char *end = nullptr;
      const long count = std::strtol(at, &end, 10);
      if (end == at) break;
      hooks.interruptAfterPolls.push_back(count);
      at = *end == ',' ? end + 1 : end;
    }
  }
  if (const char *onReport = std::getenv("GP4_INTERRUPT_ON_REPORT")) hooks.interruptOnReport = *onReport == '1';
  if (const char *number = std::getenv("GP4_INTERRUPT_SIGNAL")) hooks.interruptSignal = std::atoi(number);
}

int printVersion(Session &session) {
  std::printf("gp4 %s, filter ibgp4 version 0x%08X\n", IBGP4_VERSION, session.filter.version());
  if (std::fflush(stdout) != 0 || std::ferror(stdout)) {
    session.terminal.say("cannot write the output: %s", std::strerror(errno));
    return kFailed;
  }
  return kOk;
}

int runConvert(Session &session) {
  std::vector<Job> jobs;
  std::string format;
  const int code = planJobs(session, jobs, format);
  return code >= 0 ? code : runJobs(session, jobs, format);
}

}  // namespace

int main(int argc, char **argv) {
  const StandardStreams standard = openClosedStandardStreams();
  Terminal terminal;
  Options options;
  std::string command;
  bool version = false;
  int code = parseOptions(argc, argv, options, command, version);
  if (code < 0 && !version) code = checkOptions(command, options);
  if (code >= 0) return code;
  for (const std::string &list : options.lists)
    if (!readList(list, options.nullLists, options.inputs)) {
      terminal.say("%s: cannot read the list: %s", list == "-" ? "standard input" : list.c_str(), std::strerror(errno));
      return kFailed;
    }

  Filter filter;
  std::string why;
  if (!loadFilter(filter, why)) {
    terminal.say("cannot load the filter: %s", why.c_str());
    return kFailed;
  }
  // The signal thread may read the stop's state until the process ends: it
  // lives in static storage, and has nothing to destroy at the exit.
  static_assert(std::is_trivially_destructible_v<StopControl>);
  static StopControl stop;
  TestHooks hooks;
  Session session{filter, options, terminal, stop, standard, hooks};
  if (version) return printVersion(session);
  if (command == "info") {
    if (options.inputs.empty() && options.lists.empty()) return usage("info needs files");
    return runInfo(session);
  }

  readTestHooks(hooks);
  void *driver = prepareDriver(why);
  if (!driver) {
    terminal.say("cannot load the graphics driver: %s", why.c_str());
    return kFailed;
  }
  stop.start(terminal);
  code = runConvert(session);
  dlclose(driver);
  if (interrupted) StopControl::dieBy(interrupted);
  return code;
}
