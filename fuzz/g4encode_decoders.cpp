#include "fuzz/g4encode_decoders.h"

#include "gp4/harness.h"

namespace g4encode {
namespace {

bool rowsOf(const reference::Outcome &outcome, std::vector<uint8_t> &rows) {
  rows.clear();
  for (const reference::Strip &strip : outcome.strips) rows.insert(rows.end(), strip.bytes.begin(), strip.bytes.end());
  return outcome.result == 0;
}

harness::Options options() {
  harness::Options chosen;
  chosen.rowsPerStrip = 13;
  return chosen;
}

}  // namespace

bool referenceDecodes(const std::vector<uint8_t> &data, int width, int height, std::vector<uint8_t> &rows) {
  return rowsOf(harness::slow(data, width, height, options()), rows);
}

bool filterDecodes(const std::vector<uint8_t> &data, int width, int height, std::vector<uint8_t> &rows) {
  return rowsOf(harness::fast(data, width, height, options()), rows);
}

}  // namespace g4encode
