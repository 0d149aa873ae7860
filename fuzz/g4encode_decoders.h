// The two decoders the g4encode target checks the coder's data with: the
// tests' step-by-step reference decoder and the filter's own. They are built
// without the fuzzer's coverage counters (the reference decoder looks at one
// pixel at a time, and counting its every comparison would take most of the
// target's time, while its paths are not the ones being explored).
#pragma once

#include <cstdint>
#include <vector>

namespace g4encode {

// The rows Group 4 `data` decodes to, each (width + 7) / 8 bytes; false when
// the decoder reports an error.
bool referenceDecodes(const std::vector<uint8_t> &data, int width, int height, std::vector<uint8_t> &rows);
bool filterDecodes(const std::vector<uint8_t> &data, int width, int height, std::vector<uint8_t> &rows);

}  // namespace g4encode
