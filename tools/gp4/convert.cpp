#include "tools/gp4/convert.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include <ibgp4/filter.h>
#include <ibgp4/gp4.h>

#include "tools/gp4/graphics_results.h"
#include "tools/gp4/messages.h"
#include "tools/gp4/output.h"
#include "tools/gp4/run.h"
#include "tools/gp4/source.h"
#include "tools/gp4/text.h"

namespace gp4tool {

namespace {

// A plausible reason for a failed create or write: errno values that come
// from opening or writing a file, not from a call that merely probed.
bool isOutputErrno(int error) {
  switch (error) {
    case ENOSPC: case EDQUOT: case EFBIG: case EIO: case EROFS: case EPIPE: case ENXIO:
    case EACCES: case EPERM: case ENOENT: case ENOTDIR: case EISDIR: case ENAMETOOLONG:
    case ELOOP: case EEXIST: case EMFILE: case ENFILE: case ETXTBSY: case EINVAL:
      return true;
    default:
      return false;
  }
}

// The filter's status calls for one file: polls (progress, and whether to
// stop), the question whether to stop, and error reports, kept in the Run.
int32_t statusProc(intptr_t data, int32_t kind, int32_t code, int32_t value1, int32_t, int32_t,
                   intptr_t *arguments) {
  Run *run = reinterpret_cast<Run *>(data);
  Session &session = *run->session;
  TestHooks &hooks = session.hooks;
  switch (kind) {
    case STATUS_KIND_POLL:
      if (code == 0) {
        if (!hooks.interruptAfterPolls.empty()) {
          const long poll = ++hooks.polls;
          for (long after : hooks.interruptAfterPolls)
            if (after == poll) session.stop.signalSelf(hooks.interruptSignal);
        }
        session.terminal.updateProgress(run->worker, value1);
        return interrupted ? 1 : 0;
      }
      return 0;  // the device-open notice
    case STATUS_KIND_QUESTION:
      return code == FILTER_ERR_ESCAPE && interrupted ? 1 : 0;
    case STATUS_KIND_ERROR: {
      const int error = errno;  // still the driver's, when it failed a create or write
      Report report;
      report.code = code;
      if ((code == kGraphicsCannotCreate || code == kGraphicsCannotWrite) && isOutputErrno(error)) report.error = error;
      // Judged now: the scratch file may be gone, and its room free, later.
      report.scratchFull = run->scratch && (error == ENOSPC || error == EDQUOT) && scratchFolderIsFull();
      if (code == FILTER_ERR_DATA && arguments) {
        report.hasWords = true;
        report.rows = static_cast<long>(arguments[G4_REPORT_ROWS]);
        report.lines = static_cast<long>(arguments[G4_REPORT_LINES]);
        report.ended = arguments[G4_REPORT_ENDED] != 0;
      }
      run->reported.push_back(report);
      if (hooks.interruptOnReport) session.stop.signalSelf(hooks.interruptSignal);
      return 0;
    }
    default:
      return 0;
  }
}


// The first device name: only names the output, whose descriptor the driver
// writes to; the filter takes at most 143 characters.
std::string driverName(const std::string &output) {
  if (output.size() <= kFieldLimit) return output;
  const std::string base = output.substr(output.rfind('/') + 1);
  return base.substr(0, kFieldLimit);
}

// What the driver is told besides the output's name: the format, the
// density, its share of the cores and the descriptor (docs/gp4.md, "The
// reference driver").
std::string deviceName(const Options &options, const std::string &format, const HeaderFacts &facts, int fd) {
  if (format == "null") return format;
  const uint32_t dpi = options.dpi != 0 ? options.dpi : facts.dpi;
  std::string name = format + ";dpi=" + std::to_string(dpi) + ";threads=" + std::to_string(options.threads);
  // The driver writes a picture the data did not finish only when asked to.
  if (options.keepPartial) name += ";partial=keep";
  if (fd >= 0) name += ";fd=" + std::to_string(fd);
  return name;
}


}  // namespace

Outcome convertOne(Session &session, const std::string &input, const std::string &output, const std::string &format,
                   size_t worker, InFlight &slot) {
  const Filter &filter = session.filter;
  const Options &options = session.options;
  Terminal &terminal = session.terminal;
  Run run;
  run.session = &session;
  run.input = input;
  run.output = output;
  run.worker = worker;
  // The filter takes names of at most 143 characters; a longer input path is
  // read through the tool's stream procedure instead, which gives the same
  // image. So is an input that cannot be positioned, from a buffer.
  Source source = options.source;
  StreamedInput streamed;
  if (isStreamedInput(input)) {
    streamed.path = input;
    streamed.timeoutMs = options.timeoutMs;
    streamed.wakeFd = session.stop.wakeFd();
    streamed.standardInputClosed = session.standard.closed[STDIN_FILENO];
    run.streamed = &streamed;
    source = Source::Procedure;
  } else if (source == Source::File && filterPath(input).size() > kFieldLimit) {
    source = Source::Procedure;
  }
  // A file that cannot be read (missing, a folder) fails before its output
  // is touched, with the system's reason.
  if (!run.streamed && !unreadable(input).empty()) {
    terminal.say("cannot open %s: %s", input.c_str(), unreadable(input).c_str());
    return Outcome::Failed;
  }
  const HeaderFacts facts = factsBeforeImport(input, run.streamed);
  if (streamed.stopped) return Outcome::Stopped;
  if (!streamed.failure.empty()) {
    terminal.say("%s", streamed.failure.c_str());
    return Outcome::Failed;
  }
  run.headerCutShort = facts.first.size() < kHeaderSize;

  OutputFile out;
  std::string why;
  bool stoppedOpening = false;
  if (!output.empty() && !openOutput(session, out, output, slot, why, stoppedOpening)) {
    if (stoppedOpening) return Outcome::Stopped;
    terminal.say("%s", why.c_str());
    return Outcome::Failed;
  }
  bool skipped = false;
  run.scratch = usesScratchFile(format, out.fd);
  if (run.scratch && !scratchFileProblem().empty()) {
    terminal.say("cannot write %s: %s", outputName(output).c_str(), scratchFileProblem().c_str());
    finishOutput(out, false, false, why, skipped);
    return Outcome::Failed;
  }
  StatusRecord status{};
  status.statusData = reinterpret_cast<intptr_t>(&run);
  status.statusProc = statusProc;
  InterpretStructure interpret{};
  interpret.statusRecord = &status;
  interpret.setupHandle = filter.createSetup();
  if (!interpret.setupHandle) {
    terminal.say("%s: the filter cannot make a setup block (out of memory)", input.c_str());
    finishOutput(out, false, false, why, skipped);
    return Outcome::Failed;
  }
  std::string name = filterPath(input);
  void *block = nullptr;
  if (source == Source::Memory) {
    block = loadIntoMemory(filter, input);
    if (!block) {
      terminal.say("cannot open %s: %s", input.c_str(), std::strerror(errno));
      filter.destroySetup(interpret.setupHandle);
      finishOutput(out, false, false, why, skipped);
      return Outcome::Failed;
    }
    status.memoryBlock = block;
    name.clear();
  } else if (source == Source::Procedure) {
    filter.escapeSetup(interpret.setupHandle, FILTER_ESCAPE_IO_PROC, 4,
                       reinterpret_cast<void *>(streamProc), 0, 0);
    interpret.streamInstance = reinterpret_cast<intptr_t>(&run);
    // The procedure knows the path. A streamed input is given no name: were
    // the procedure to decline, the filter would open the name itself, and a
    // FIFO would block there.
    if (name.size() > kFieldLimit || run.streamed) name.clear();
  }

  const std::string device = deviceName(options, format, facts, out.fd);
  errno = 0;  // a report of the driver's failure reads the reason from errno
  const int32_t result =
      filter.importFile(0, device.c_str(), driverName(output).c_str(), name.c_str(), &interpret);
  filter.destroySetup(interpret.setupHandle);
  if (block) filter.globalFree(block);

  // A stopped picture leaves no output; one finished before the stop is
  // kept. An input whose reading a stop cut short was stopped too.
  const bool stopped = result == FILTER_ERR_ESCAPE || (result != 0 && streamed.stopped);
  if (result == 0) {
    if (finishOutput(out, true, options.noClobber, why, skipped) || out.path.empty()) return Outcome::Converted;
    if (skipped) return Outcome::Skipped;
    terminal.say("%s", why.c_str());
    return Outcome::Failed;
  }
  if (!stopped) {
    // The header's reason in words, only now that the filter refused it: the
    // words need no memory of the filter's in a run that succeeds.
    bool header = result == FILTER_ERR_HEADER || (result == FILTER_ERR_DATA && run.headerCutShort);
    for (const Report &report : run.reported) header = header || report.code == FILTER_ERR_HEADER;
    if (header) run.headerProblem = headerProblem(filter, facts.first);
    sayImportFailure(run, result);
  }
  // Damaged or cut-short image data, and nothing else: the driver has written
  // what could be drawn, which is incomplete; it is kept only when asked for,
  // and never after a stop, which the driver may have answered by dropping
  // the picture half written.
  bool onlyDamage = result == FILTER_ERR_DATA;
  for (const Report &report : run.reported) onlyDamage = onlyDamage && report.code == FILTER_ERR_DATA;
  const bool keep = options.keepPartial && onlyDamage && !interrupted && !output.empty() && format != "null";
  if (finishOutput(out, keep, options.noClobber, why, skipped) && keep)
    terminal.say("%s: incomplete image kept in %s", displayName(input).c_str(), outputName(output).c_str());
  else if (keep && !why.empty())
    terminal.say("%s", why.c_str());
  return stopped ? Outcome::Stopped : Outcome::Failed;
}

}  // namespace gp4tool
