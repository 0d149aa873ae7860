// A plain, slow Group 4 decoder written step by step after the decoding
// rules (linear table scans, one pixel at a time), used to check the fast
// decoder on inputs for which no independent encoder exists: damaged data,
// stray end-of-line codes, runs that leave the row.
#pragma once

#include <array>
#include <cstdint>
#include <cstring>
#include <functional>
#include <vector>

#include <ibgp4/gp4.h>

namespace reference {

struct Strip {
  std::vector<uint8_t> bytes;  // rows * rowBytes bytes as handed on
  int rows;
};

// The first three words of an error report: whole rows handed on, lines of
// the image, 1 when the data ran out (end of block or no bytes left).
using Words = std::array<intptr_t, 3>;

struct Outcome {
  int32_t result = 0;
  std::vector<int32_t> reports;
  std::vector<Words> words;  // of each report
  std::vector<int32_t> progress;  // percentDone at each poll
  std::vector<Strip> strips;
  long reads = 0;                 // bytes asked for
};

inline int pixelOf(const std::vector<uint8_t> &line, int p) {
  return (line[p / 8] >> (7 - p % 8)) & 1;
}

// The changing-element search on a line of r + 1 bytes ending in 0xAA.
inline int findChanging(const std::vector<uint8_t> &line, int p, int black, int width) {
  int c = p == 0 ? 0 : pixelOf(line, p);
  while (pixelOf(line, p) == c) ++p;
  if (c != black) {
    c = black;
    while (pixelOf(line, p) == c) ++p;
  }
  return p < width ? p : width;
}

// readByte returns the next byte, or -1 when nothing was delivered; poll
// answers the escape check after each row.
inline Outcome decode(int width, int lines, int rowsPerStrip, int fillOrder, int32_t span,
                      int32_t base, const std::function<int()> &readByte,
                      const std::function<int32_t(int)> &poll = {}) {
  Outcome out;
  const int r = (width + 7) / 8;
  std::vector<uint8_t> strip(static_cast<size_t>(r) * rowsPerStrip + 1, 0);
  std::vector<uint8_t> ref(r + 1, 0);
  ref[r] = 0xAA;
  uint32_t window = 0;
  unsigned consumed = 32;
  int colour = 0;  // 1 black
  int a0 = 0, b1 = width, hcount = 0, pass = 0;
  size_t outByte = 0;
  int freeBits = 8;
  int rowsDone = 0, rowsInStrip = 0, eol = 0;
  int phantom = 0;  // bytes that came in as zeros: the read delivered nothing
  const auto handOn = [&]() {
    out.strips.push_back(
        Strip{std::vector<uint8_t>(strip.begin(), strip.begin() + static_cast<long>(rowsInStrip) * r),
              rowsInStrip});
    std::fill(strip.begin(), strip.end(), 0);
    outByte = 0;
    freeBits = 8;
    rowsInStrip = 0;
  };
  // Whether the data had run out where decoding failed. real: the window's
  // valid bits above those that came in as zeros after a failed read.
  enum Cause { kEndOfBlock, kNoCode, kBadRun };
  const auto ranOut = [&](Cause cause) {
    if (cause == kEndOfBlock) return true;
    if (phantom == 0) return false;  // the rest of the data is unread
    const int real = static_cast<int>(32 - consumed) - 8 * phantom;
    if (cause == kBadRun) return real < 0;  // the code took bits past the end
    return real <= 0 || ((window << consumed) >> (32 - real)) == 0;  // only zeros left
  };
  // Damaged or cut-short data: the whole rows of the strip in progress are
  // handed on, then the error is reported once.
  const auto fail = [&](Cause cause) {
    if (rowsInStrip > 0) handOn();
    out.reports.push_back(21);
    out.words.push_back(Words{rowsDone, lines, ranOut(cause) ? 1 : 0});
    out.result = 21;
    return out;
  };
  const auto setBit = [&](int n) {
    // writes n pixels of the current colour one at a time
    for (int i = 0; i < n; ++i) {
      if (colour) strip[outByte] |= static_cast<uint8_t>(1u << (freeBits - 1));
      if (--freeBits == 0) {
        freeBits = 8;
        ++outByte;
      }
    }
  };
  while (rowsDone < lines) {
    unsigned n = consumed / 8;
    if (n > 0) {
      consumed %= 8;
      while (n--) {
        window <<= 8;
        ++out.reads;
        int b = readByte();
        if (b < 0) ++phantom;
        if (b >= 0) {
          if (fillOrder != 1) b = FillOrderTable[b];
          window |= static_cast<uint32_t>(b);
        }
      }
    }
    const uint32_t peek = (window << consumed) >> 16;
    const G4CodeEntry *table = hcount ? (colour ? gp4_black : gp4_white) : two_D;
    const int count = hcount ? G4_COLOUR_CODES : G4_MODE_CODES;
    int index = -1;
    for (int i = 0; i < count; ++i)
      if ((peek & table[i].mask) == table[i].code) {
        index = i;
        break;
      }
    if (!hcount && index == 9) {
      consumed += table[index].bits;
      if (++eol == 2) return fail(kEndOfBlock);  // before the last line
      continue;
    }
    eol = 0;
    if (index < 0) return fail(kNoCode);
    consumed += table[index].bits;
    const int value = table[index].value;
    int run;
    if (hcount) {
      run = value;
      a0 += value;
    } else if (index == 0) {
      const int b2 = findChanging(ref, b1, !colour, width);
      run = b2 - a0;
      a0 = b2;
      pass = 1;
    } else if (index == 1) {
      hcount = 2;
      continue;
    } else {
      run = (b1 - a0) + value;
      a0 += run;
    }
    if (run < 0 || a0 > width) return fail(kBadRun);
    setBit(run);
    if (!(hcount && index > 63)) {
      if (hcount) --hcount;
      if (a0 == width && hcount == 0) {
        pass = 0;
        colour = 0;
        a0 = 0;
        if (freeBits < 8) {
          freeBits = 8;
          ++outByte;
        }
        ++rowsDone;
        ++rowsInStrip;
        std::memcpy(ref.data(), strip.data() + outByte - r, r);
        const int32_t percent = static_cast<int32_t>(
            static_cast<uint32_t>(base) +
            (100u * static_cast<uint32_t>(rowsDone) / static_cast<uint32_t>(lines)) *
                static_cast<uint32_t>(span) / 100u);
        out.progress.push_back(percent);
        const int32_t stop = poll ? poll(rowsDone) : 0;
        if (stop) {
          out.result = stop;
          return out;
        }
        b1 = findChanging(ref, 0, 0, width);
      } else {
        if (pass)
          pass = 0;
        else
          colour = !colour;
        b1 = findChanging(ref, a0, colour, width);
      }
    }
    if (rowsInStrip == rowsPerStrip || rowsDone == lines) handOn();
  }
  return out;
}

}  // namespace reference
