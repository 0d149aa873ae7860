#include "tools/gp4/messages.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include <ibgp4/filter.h>

#include "tools/gp4/output.h"
#include "tools/gp4/text.h"

namespace gp4tool {

namespace {

// The system's reason behind a driver's failure to write `output`: errno as
// the report found it.
std::string outputReason(int error) { return error != 0 ? std::strerror(error) : "the driver gave no reason"; }

bool isOutputFailure(int32_t code) { return code == FILTER_ERR_DRIVER_CREATE || code == FILTER_ERR_DRIVER_WRITE; }

}  // namespace

const char *meaning(int32_t code) {
  switch (code) {
    case FILTER_ERR_OPEN: return "cannot open the file";
    case FILTER_ERR_HEADER: return "not a CALS Type 1 raster file, or one whose size (none, or more than 32767 pixels a side) cannot be drawn";
    case FILTER_ERR_DATA: return "the Group 4 image data is damaged";
    case FILTER_ERR_RESOURCE: return "out of memory";
    case FILTER_ERR_ESCAPE: return "stopped";
    case FILTER_ERR_NO_STRIP: return "out of memory for the image strip";
    case FILTER_ERR_DRIVER_CREATE: return "cannot create the output file";
    case FILTER_ERR_DRIVER_WRITE: return "cannot write the output file";
    case FILTER_ERR_DRIVER_REQUEST: return "the driver cannot write this format or picture size";
    case FILTER_ERR_DRIVER_DEVICE_DETAIL: case FILTER_ERR_DRIVER_21_TO_26: case FILTER_ERR_DRIVER_161_TO_166: case FILTER_ERR_DRIVER_DEVICE:
    case FILTER_ERR_DRIVER_301: case FILTER_ERR_DRIVER_168: case FILTER_ERR_DRIVER:
      return "the graphics driver failed";
    case FILTER_INFO_BAD_ITEM: case FILTER_INFO_BAD_VALUE: case FILTER_INFO_BAD_SIZE:
      return "the CALS header gives no image size that can be read";
    default: return "failed";
  }
}

void sayFailure(const Run &run, const Report &report) {
  Terminal &terminal = run.session->terminal;
  const std::string input = displayName(run.input);
  const int32_t code = report.code;
  if (code == FILTER_ERR_DATA && report.hasWords) {
    if (report.unreadable)
      terminal.say("%s: cannot read the image data after %ld of %ld lines: %s (error %d)", input.c_str(), report.rows,
                   report.lines, report.error != 0 ? std::strerror(report.error) : "the read failed", FILTER_ERR_DATA);
    else if (report.ended)
      terminal.say("%s: image data ends after %ld of %ld lines (error %d)", input.c_str(), report.rows,
                   report.lines, FILTER_ERR_DATA);
    else
      terminal.say("%s: image data damaged at line %ld of %ld (error %d)", input.c_str(), report.rows + 1,
                   report.lines, FILTER_ERR_DATA);
  } else if (isOutputFailure(code) && !run.output.empty() && report.scratchFull) {
    terminal.say("cannot write %s: %s in the scratch folder %s, where the image is laid out (error %d)",
                 outputName(run.output).c_str(), outputReason(report.error).c_str(), scratchFolderName().c_str(),
                 code);
  } else if (isOutputFailure(code) && !run.output.empty()) {
    terminal.say("cannot %s %s: %s (error %d)", code == FILTER_ERR_DRIVER_CREATE ? "create" : "write",
                 outputName(run.output).c_str(), outputReason(report.error).c_str(), code);
  } else if (code == FILTER_ERR_HEADER && !run.headerProblem.empty()) {
    terminal.say("%s: %s (error %d)", input.c_str(), run.headerProblem.c_str(), code);
  } else if (code == FILTER_ERR_OPEN && !unreadable(run.input).empty()) {
    terminal.say("cannot open %s: %s", input.c_str(), unreadable(run.input).c_str());
  } else {
    terminal.say("%s: %s (error %d)", input.c_str(), meaning(code), code);
  }
}

void sayImportFailure(const Run &run, int32_t result) {
  Terminal &terminal = run.session->terminal;
  if (run.streamed && !run.streamed->failure.empty()) {
    terminal.say("%s", run.streamed->failure.c_str());
    return;
  }
  if (result == FILTER_ERR_DATA && run.headerCutShort) {
    // A header whose records the filter could read, in a file that ends
    // before the image data: the first cause is the header's.
    terminal.say("%s: %s (error %d)", displayName(run.input).c_str(), run.headerProblem.c_str(), FILTER_ERR_DATA);
    return;
  }
  std::vector<int32_t> told;
  for (const Report &report : run.reported) {
    if (report.code == FILTER_ERR_ESCAPE || std::find(told.begin(), told.end(), report.code) != told.end()) continue;
    told.push_back(report.code);
    sayFailure(run, report);
  }
  if (std::find(told.begin(), told.end(), result) == told.end()) {
    Report report;
    report.code = result;
    sayFailure(run, report);
  }
}

}  // namespace gp4tool
