// One file's conversion or query, as the filter's callbacks (the status
// procedure, the stream procedure) see it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include <ibgp4/filter.h>

#include "tools/gp4/session.h"
#include "tools/gp4/streamed_input.h"

namespace gp4tool {

// The longest name the filter takes.
constexpr size_t kFieldLimit = FILTER_STRING_SIZE - 1;

// One of the filter's error reports. For damaged data the report's words
// tell how far the image got; for a driver's failure to create or write the
// output, `error` keeps the system's reason (errno when the report came).
struct Report {
  int32_t code = 0;
  bool hasWords = false;
  long rows = 0, lines = 0;
  bool ended = false;       // the data ran out
  bool unreadable = false;  // a read of the input failed
  int error = 0;
  bool scratchFull = false;  // the scratch folder had no room left when the report came
};

struct Run {
  Session *session = nullptr;
  std::string input;
  std::string output;
  size_t worker = 0;
  StreamedInput *streamed = nullptr;  // set for an input that cannot be positioned
  std::string headerProblem;          // why the filter refuses the header, in words, or ""
  bool headerCutShort = false;        // the file ends before its image data
  bool scratch = false;               // the driver lays the image out in a scratch file
  std::vector<Report> reported;       // the filter's reports, in order
};

}  // namespace gp4tool
