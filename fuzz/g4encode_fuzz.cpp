// The driver's Group 4 coder on rows made from the input, decoded again by
// the step-by-step reference decoder of the tests and by the filter's own
// decoder: both must give back exactly the rows. Every few inputs the page
// coder takes the rows too, in stripes of 512 bytes, with helper threads and
// bands of 1 KiB, each band decoding on its own to the rows it names.
//   bytes 0-1  width - 1 (little-endian, taken modulo 4096)
//   byte 2     height - 1 (modulo 128; fewer rows when the image would pass
//              2^15 pixels)
//   byte 3     bits 0-1: how the rest makes rows (0 raw bits, 1 runs,
//              2 runs with one row in two white, 3 each row the one above
//              shifted by the byte's value); bit 2: the page coder with two
//              helpers; bit 3: and bands
//   rest       the rows' bits or run lengths, used over again when short
#include <algorithm>
#include <cstring>
#include <vector>

#include "drivers/g4_encoder.h"
#include "drivers/g4_page_coder.h"
#include "fuzz/fuzz_support.h"
#include "fuzz/g4encode_decoders.h"

namespace {

struct Rows {
  int width = 0, height = 0;
  size_t rowBytes = 0;
  std::vector<uint8_t> bits;
  uint8_t *row(int y) { return bits.data() + rowBytes * static_cast<size_t>(y); }
};

// The input's bytes, one after the other, from its start again at its end.
class Cycle {
 public:
  explicit Cycle(std::vector<uint8_t> bytes) : bytes_(std::move(bytes)) {}
  uint8_t next() { return bytes_.empty() ? 0 : bytes_[at_++ % bytes_.size()]; }

 private:
  std::vector<uint8_t> bytes_;
  size_t at_ = 0;
};

void setPixel(Rows &rows, int x, int y) { rows.row(y)[x / 8] |= static_cast<uint8_t>(0x80 >> (x % 8)); }

// Short runs mostly, and now and then runs past 64, 1728 and 2560.
int runLength(uint8_t byte) { return 1 + (byte < 160 ? byte % 9 : byte < 224 ? (byte - 160) * 29 : (byte - 224) * 331); }

void makeRows(Rows &rows, unsigned kind, Cycle &input) {
  for (int y = 0; y < rows.height; ++y) {
    if (kind == 0) {
      for (size_t b = 0; b < rows.rowBytes; ++b) rows.row(y)[b] = input.next();
    } else if (kind == 3 && y > 0) {
      const int shift = static_cast<int8_t>(input.next()) % 8;
      for (int x = 0; x < rows.width; ++x) {
        const int from = x - shift;
        if (from >= 0 && from < rows.width && ((rows.row(y - 1)[from / 8] >> (7 - from % 8)) & 1)) setPixel(rows, x, y);
      }
    } else if (kind != 2 || y % 2 == 1) {
      bool black = false;
      for (int x = 0; x < rows.width; black = !black) {
        const int end = std::min(rows.width, x + runLength(input.next()));
        for (; x < end; ++x)
          if (black) setPixel(rows, x, y);
      }
    }
    const int tail = rows.width % 8;
    if (tail) rows.row(y)[rows.rowBytes - 1] &= static_cast<uint8_t>(0xFF00 >> tail);
  }
}

std::vector<uint8_t> code(const Rows &rows) {
  cgidrv::G4Encoder encoder(rows.width);
  for (int y = 0; y < rows.height; ++y) encoder.codeRow(rows.bits.data() + rows.rowBytes * static_cast<size_t>(y));
  encoder.finish();
  return std::vector<uint8_t>(encoder.out().bytes(), encoder.out().bytes() + encoder.out().byteCount());
}

// Both decoders give back exactly `expected` from `data`.
void checkDecodes(const std::vector<uint8_t> &data, int width, int height, const uint8_t *expected, size_t size) {
  std::vector<uint8_t> rows;
  FUZZ_CHECK(g4encode::referenceDecodes(data, width, height, rows));
  FUZZ_CHECK(rows.size() == size && std::memcmp(rows.data(), expected, size) == 0);
  std::vector<uint8_t> fast;
  FUZZ_CHECK(g4encode::filterDecodes(data, width, height, fast));
  FUZZ_CHECK(fast == rows);
}

void checkPageCoder(const Rows &rows, bool bands, const std::vector<uint8_t> &alone) {
  std::vector<uint8_t> data;
  cgidrv::G4PageCoder coder(
      rows.width, 2, bands ? 1024 : 0,
      [&](const uint8_t *bytes, size_t size) {
        data.insert(data.end(), bytes, bytes + size);
        return true;
      },
      512);
  for (int y = 0; y < rows.height; ++y) FUZZ_CHECK(coder.row(rows.bits.data() + rows.rowBytes * static_cast<size_t>(y)));
  FUZZ_CHECK(coder.finish());
  if (!bands || coder.bands().size() == 1) {
    FUZZ_CHECK(data == alone);
    return;
  }
  int32_t next = 0;
  for (const cgidrv::G4PageCoder::Band &band : coder.bands()) {
    FUZZ_CHECK(band.firstRow == (next == 0 ? 0 : next - 1));
    FUZZ_CHECK(band.offset + band.size <= data.size());
    const std::vector<uint8_t> own(data.begin() + static_cast<long>(band.offset),
                                   data.begin() + static_cast<long>(band.offset + band.size));
    checkDecodes(own, rows.width, band.rows, rows.bits.data() + rows.rowBytes * static_cast<size_t>(band.firstRow),
                 rows.rowBytes * static_cast<size_t>(band.rows));
    next = band.firstRow + band.rows;
  }
  FUZZ_CHECK(next == rows.height);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  fuzz::Input in(data, size);
  Rows rows;
  rows.width = 1 + in.u16() % 4096;
  rows.height = 1 + in.byte() % 128;
  const uint8_t kind = in.byte();
  // The reference decoder goes a pixel at a time.
  const int most = (1 << 15) / rows.width;
  rows.height = std::max(1, std::min(rows.height, most));
  Cycle input(in.rest());
  rows.rowBytes = (static_cast<size_t>(rows.width) + 7) / 8;
  rows.bits.assign(rows.rowBytes * static_cast<size_t>(rows.height), 0);
  makeRows(rows, kind & 3, input);

  const std::vector<uint8_t> coded = code(rows);
  checkDecodes(coded, rows.width, rows.height, rows.bits.data(), rows.bits.size());
  if (kind & 4) checkPageCoder(rows, (kind & 8) != 0, coded);
  return 0;
}
