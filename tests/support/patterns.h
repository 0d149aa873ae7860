// Test data of a given size that a fault cannot pass off as right: bytes
// from a seeded generator, so that a shifted, repeated or dropped stretch
// reads differently.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace ibgp4_test {

// Pseudo-random bytes (a linear congruential generator), one sequence per
// seed; `start` shifts the sequence, for suites that want their own.
inline std::vector<uint8_t> Pattern(size_t n, uint32_t seed = 1, uint32_t start = 12345) {
  std::vector<uint8_t> data(n);
  uint32_t x = seed * 2654435761u + start;
  for (size_t i = 0; i < n; ++i) {
    x = x * 1103515245u + 12345;
    data[i] = static_cast<uint8_t>(x >> 16);
  }
  return data;
}

// Bytes that are never 0 and change slowly with the position, so that a
// buffer boundary shows (no run of zeros is mistaken for a hole).
inline std::vector<uint8_t> NonZeroPattern(size_t n, unsigned seed = 1) {
  std::vector<uint8_t> bytes(n);
  for (size_t i = 0; i < n; ++i) bytes[i] = static_cast<uint8_t>((i * 7 + seed * 13 + (i >> 8)) | 1);
  return bytes;
}

}  // namespace ibgp4_test
