#include "tools/gp4/convert.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include <ibgp4/filter.h>
#include <ibgp4/gp4.h>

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

// A plausible reason for a failed read of the input.
bool isInputErrno(int error) {
  switch (error) {
    case EIO: case ESTALE: case ENXIO: case ETIMEDOUT: case ENOLINK: case ECONNRESET: case EAGAIN:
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
      if ((code == FILTER_ERR_DRIVER_CREATE || code == FILTER_ERR_DRIVER_WRITE) && isOutputErrno(error)) report.error = error;
      // Judged now: the scratch file may be gone, and its room free, later.
      report.scratchFull = run->scratch && (error == ENOSPC || error == EDQUOT) && scratchFolderIsFull();
      if (code == FILTER_ERR_DATA && arguments) {
        report.hasWords = true;
        report.rows = static_cast<long>(arguments[G4_REPORT_ROWS]);
        report.lines = static_cast<long>(arguments[G4_REPORT_LINES]);
        report.ended = arguments[G4_REPORT_ENDED] == G4_ENDED_RAN_OUT;
        report.unreadable = arguments[G4_REPORT_ENDED] == G4_ENDED_UNREADABLE;
        if (report.unreadable && isInputErrno(error)) report.error = error;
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


// The filter takes names of at most 143 characters; a longer input path is
// read through the tool's stream procedure instead, which gives the same
// image. So is an input that cannot be positioned, from a buffer (`streamed`,
// made the run's).
Source chooseSource(Session &session, Run &run, StreamedInput &streamed) {
  const Options &options = session.options;
  if (isStreamedInput(run.input)) {
    streamed.path = run.input;
    streamed.timeoutMs = options.timeoutMs;
    streamed.wakeFd = session.stop.wakeFd();
    streamed.standardInputClosed = session.standard.closed[STDIN_FILENO];
    run.streamed = &streamed;
    return Source::Procedure;
  }
  if (options.source == Source::File && filterPath(run.input).size() > kFieldLimit) return Source::Procedure;
  return options.source;
}

// What the filter is handed besides the names: the setup block, the status
// record and the source's memory block or stream procedure. Made in place:
// `interpret` points at `status`.
struct Import {
  StatusRecord status{};
  InterpretStructure interpret{};
  std::string name;        // the source's name for the filter, or "" when it is given otherwise
  void *block = nullptr;   // the source in memory (--source memory)

  Import() = default;
  Import(const Import &) = delete;
  Import &operator=(const Import &) = delete;
};

// Makes the setup block and hands the filter the source; false, having said
// why, when the filter has no memory for the setup or the file cannot be
// read into memory.
bool prepareImport(const Filter &filter, Run &run, Source source, Import &import) {
  Terminal &terminal = run.session->terminal;
  import.status.statusData = reinterpret_cast<intptr_t>(&run);
  import.status.statusProc = statusProc;
  import.interpret.statusRecord = &import.status;
  import.interpret.setupHandle = filter.createSetup();
  if (!import.interpret.setupHandle) {
    terminal.say("%s: the filter cannot make a setup block (out of memory)", run.input.c_str());
    return false;
  }
  import.name = filterPath(run.input);
  if (source == Source::Memory) {
    import.block = loadIntoMemory(filter, run.input);
    if (!import.block) {
      terminal.say("cannot open %s: %s", run.input.c_str(), std::strerror(errno));
      filter.destroySetup(import.interpret.setupHandle);
      return false;
    }
    import.status.memoryBlock = import.block;
    import.name.clear();
  } else if (source == Source::Procedure) {
    filter.escapeSetup(import.interpret.setupHandle, FILTER_ESCAPE_IO_PROC, 4, reinterpret_cast<void *>(streamProc),
                       0, 0);
    import.interpret.streamInstance = reinterpret_cast<intptr_t>(&run);
    // The procedure knows the path. A streamed input is given no name: were
    // the procedure to decline, the filter would open the name itself, and a
    // FIFO would block there.
    if (import.name.size() > kFieldLimit || run.streamed) import.name.clear();
  }
  return true;
}

// After a failed import: says why (the header's reason in words only now
// that the filter refused it: the words need no memory of the filter's in a
// run that succeeds), and keeps or removes the output. Damaged or cut-short
// image data, and nothing else, leaves what could be drawn, which is
// incomplete: it is kept only when asked for, and never after a stop, which
// the driver may have answered by dropping the picture half written.
Outcome finishFailedImport(Run &run, OutputFile &out, const HeaderFacts &facts, const std::string &format,
                           int32_t result, bool stopped) {
  const Options &options = run.session->options;
  Terminal &terminal = run.session->terminal;
  if (!stopped) {
    bool header = result == FILTER_ERR_HEADER || (result == FILTER_ERR_DATA && run.headerCutShort);
    for (const Report &report : run.reported) header = header || report.code == FILTER_ERR_HEADER;
    if (header) run.headerProblem = headerProblem(run.session->filter, facts);
    // A header the filter takes when the tool hands it over, refused by the
    // import all the same: the import's reads of it failed.
    if (header && run.headerProblem.empty() && result == FILTER_ERR_HEADER)
      run.headerProblem = "the CALS header could not be read";
    sayImportFailure(run, result);
  }
  bool onlyDamage = result == FILTER_ERR_DATA;
  for (const Report &report : run.reported) onlyDamage = onlyDamage && report.code == FILTER_ERR_DATA;
  const bool keep = options.keepPartial && onlyDamage && !interrupted && !run.output.empty() && format != "null";
  std::string why;
  bool skipped = false;
  if (finishOutput(out, keep, options.noClobber, why, skipped) && keep)
    terminal.say("%s: incomplete image kept in %s", displayName(run.input).c_str(), outputName(run.output).c_str());
  else if (keep && !why.empty())
    terminal.say("%s", why.c_str());
  return stopped ? Outcome::Stopped : Outcome::Failed;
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
  StreamedInput streamed;
  const Source source = chooseSource(session, run, streamed);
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
  Import import;
  if (!prepareImport(filter, run, source, import)) {
    finishOutput(out, false, false, why, skipped);
    return Outcome::Failed;
  }
  const std::string device = deviceName(options, format, facts, out.fd);
  errno = 0;  // a report of the driver's failure reads the reason from errno
  const int32_t result =
      filter.importFile(0, device.c_str(), driverName(output).c_str(), import.name.c_str(), &import.interpret);
  filter.destroySetup(import.interpret.setupHandle);
  if (import.block) filter.globalFree(import.block);

  // A stopped picture leaves no output; one finished before the stop is
  // kept. An input whose reading a stop cut short was stopped too.
  const bool stopped = result == FILTER_ERR_ESCAPE || (result != 0 && streamed.stopped);
  if (result != 0) return finishFailedImport(run, out, facts, format, result, stopped);
  if (finishOutput(out, true, options.noClobber, why, skipped) || out.path.empty()) return Outcome::Converted;
  if (skipped) return Outcome::Skipped;
  terminal.say("%s", why.c_str());
  return Outcome::Failed;
}

}  // namespace gp4tool
