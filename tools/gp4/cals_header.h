// The CALS header as the tool sees it.
//
// Whether a header can be drawn is the filter's to say: the file's first
// bytes go through the filter's own reading and checks (ReadHeader and
// CheckHeader, as an import runs them), so that `info` refuses exactly what
// `convert` refuses. The tool's own reading only words the reason, and
// gives what the filter does not keep: the density (record 9) and the
// orientation as written (record 7).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include <ibgp4/gp4.h>

namespace gp4tool {

struct Filter;

constexpr size_t kHeaderSize = CALS_HEADER_SIZE;
constexpr uint32_t kDefaultDpi = 200;  // the CALS default density

struct HeaderFacts {
  std::string first;  // the file's first bytes, up to 2048
  long pelPath = 0, lineProgression = 0;
  bool orientationKnown = false;  // record 7 holds a pair of numbers
  uint32_t dpi = kDefaultDpi;
  bool dpiFromHeader = false;
  int readError = 0;  // errno of a read of the file that failed, or 0
};

// What the tool reads from the first bytes of a file (up to 2048): the
// orientation and the density.
HeaderFacts headerFactsOf(const std::string &first);

// The first bytes of a regular file. Only a regular file is read twice:
// what the tool read from a pipe or a device would be missing from what the
// filter reads (streamed inputs are read once, into a buffer, instead).
HeaderFacts readHeaderFacts(const std::string &path);

// Why convert would refuse the header of these first bytes, in words, or ""
// when it takes them: the verdict is the filter's, the words the tool's.
std::string headerProblem(const Filter &filter, const HeaderFacts &facts);

}  // namespace gp4tool
