// Makes a large CALS Type 1 file for the benchmarks by tiling a P4 bitmap to
// the size asked for, coded with libtiff's Group 4 encoder a row at a time.
//   make_cals TILE.pbm WIDTH HEIGHT OUT.cal
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>

#include "support/g4_cals.h"
#include "support/rasters.h"

int main(int argc, char **argv) {
  if (argc != 5) {
    std::fprintf(stderr, "usage: make_cals TILE.pbm WIDTH HEIGHT OUT.cal\n");
    return 2;
  }
  std::ifstream in(argv[1], std::ios::binary);
  ibgp4_test::Bitmap tile;
  if (!ibgp4_test::ParsePbm(std::string(std::istreambuf_iterator<char>(in), {}), tile) || tile.width < 1) {
    std::fprintf(stderr, "make_cals: %s is not a P4 bitmap\n", argv[1]);
    return 1;
  }
  const int width = std::atoi(argv[2]), height = std::atoi(argv[3]);
  const size_t tileBytes = (static_cast<size_t>(tile.width) + 7) / 8;
  auto row = [&](int y, uint8_t *bits) {
    const char *from = tile.bits.data() + static_cast<size_t>(y % tile.height) * tileBytes;
    for (int x = 0; x < width; ++x) {
      const int t = x % tile.width;
      if ((from[t >> 3] >> (7 - (t & 7))) & 1) bits[x >> 3] |= static_cast<uint8_t>(0x80 >> (x & 7));
    }
  };
  if (!ibgp4_test::WriteG4Cals(argv[4], width, height, row)) {
    std::fprintf(stderr, "make_cals: cannot write %s\n", argv[4]);
    return 1;
  }
  return 0;
}
