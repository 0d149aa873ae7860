// The Group 4 (T.6) decoding engine: rows decoded against the row above into
// the strip buffer, strips handed on to the strip writer.
//
// The code lookup is a derived table that yields the same entry as a scan of
// the code table from its first entry; runs are filled a byte or a word at a
// time and changing elements are found with whole-word bit searches.
#include "gp4/group4.h"

#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <new>
#include <vector>

#include <ibgp4/platform.h>

namespace g4 {
namespace {

inline bool pixel(const uint8_t *line, int position) {
  return (line[position >> 3] >> (7 - (position & 7))) & 1;
}

// The first position from `position` on whose pixel is not of colour
// `black`, or width when the line holds that colour up to its end. Only the
// bytes up to (width - 1) / 8 are read.
inline int skipBytes(const uint8_t *line, int position, bool black, int width) {
  const unsigned flip = black ? 0xFFu : 0u;
  const int lastByte = (width - 1) >> 3;
  int byte = position >> 3;
  unsigned bits = (line[byte] ^ flip) & (0xFFu >> (position & 7));
  while (bits == 0) {
    if (++byte > lastByte) return width;
    bits = line[byte] ^ flip;
  }
  const int found = byte * 8 + __builtin_clz(bits) - 24;
  return found < width ? found : width;
}

// Changing-element search: from `position` skip the pixels of the colour
// found there (white at position 0, the imaginary pixel before the row); if
// that colour was not the one asked for, skip the asked colour as well. Only
// pixels inside the width are looked at; every search that would run past
// them ends at the width.
inline int findChanging(const uint8_t *line, int position, bool black, int width) {
  if (position >= width) return width;
  const bool here = position == 0 ? false : pixel(line, position);
  position = skipBytes(line, position, here, width);
  if (here != black && position < width) position = skipBytes(line, position, black, width);
  return position;
}

inline uint64_t loadBig64(const uint8_t *bytes) {
  uint64_t word;
  std::memcpy(&word, bytes, sizeof word);
  return __builtin_bswap64(word);
}
inline void storeBig64(uint8_t *bytes, uint64_t word) {
  word = __builtin_bswap64(word);
  std::memcpy(bytes, &word, sizeof word);
}

// A row is decoded as change marks: one bit at every pixel whose colour
// differs from the pixel before it. toPixels turns the marks of a row of
// `bytes` bytes into pixels: every pixel becomes the parity of the marks up
// to it (prefix XOR), 64 pixels at a time. Returns whether the row ends black. Stretches without marks cost a
// store, so long runs are as cheap as in a run-by-run fill.
inline bool toPixels(uint8_t *row, int bytes) {
  uint64_t carry = 0;  // all ones while the row is black
  int at = 0;
  for (; at + 8 <= bytes; at += 8) {
    uint64_t word = loadBig64(row + at);
    if (word == 0) {
      if (carry != 0) storeBig64(row + at, carry);
      continue;
    }
    word ^= word >> 1;
    word ^= word >> 2;
    word ^= word >> 4;
    word ^= word >> 8;
    word ^= word >> 16;
    word ^= word >> 32;
    word ^= carry;
    storeBig64(row + at, word);
    carry = 0 - (word & 1);
  }
  for (; at < bytes; ++at) {
    unsigned byte = row[at];
    byte ^= byte >> 1;
    byte ^= byte >> 2;
    byte ^= byte >> 4;
    byte ^= static_cast<unsigned>(carry) & 0xFFu;
    row[at] = static_cast<uint8_t>(byte);
    carry = 0 - static_cast<uint64_t>(byte & 1);
  }
  return carry != 0;
}

// Clears the pixels [from, width) of a row of `bytes` bytes.
inline void clearFrom(uint8_t *row, int from, int bytes) {
  if (from >= bytes * 8) return;
  row[from >> 3] = static_cast<uint8_t>(row[from >> 3] & ~(0xFFu >> (from & 7)));
  const int next = (from >> 3) + 1;
  if (next < bytes) std::memset(row + next, 0, static_cast<size_t>(bytes - next));
}

}  // namespace

int firstMatch(const G4CodeEntry *table, int count, uint32_t peek) {
  for (int i = 0; i < count; ++i)
    if ((peek & table[i].mask) == table[i].code) return i;
  return -1;
}

namespace {

// Fills the first-level slots of one table at `at` and appends its
// second-level blocks to `slots`.
void derive(std::vector<Lookup> &slots, int at, const G4CodeEntry *table, int count, int first,
            int second) {
  int longest = 0;
  for (int i = 0; i < count; ++i)
    if (table[i].bits > longest) longest = table[i].bits;
  if (longest > first + second) std::abort();  // the level sizes do not fit the table
  // Every mask lies within the first `first + second` bits, so the first
  // match is a function of them alone.
  const auto matchOf = [&](uint32_t pattern) {
    return firstMatch(table, count, pattern << (16 - first - second));
  };
  const auto slotOf = [&](int index) {
    if (index < 0) return Lookup{0, 0, kNoMatch};
    return Lookup{static_cast<int16_t>(table[index].value), table[index].bits,
                  static_cast<uint8_t>(index)};
  };
  const uint32_t tails = 1u << second;
  for (uint32_t prefix = 0; prefix < (1u << first); ++prefix) {
    const int head = matchOf(prefix << second);
    bool uniform = true;
    for (uint32_t tail = 1; tail < tails && uniform; ++tail)
      uniform = matchOf((prefix << second) | tail) == head;
    if (uniform) {
      slots[at + prefix] = slotOf(head);
      continue;
    }
    slots[at + prefix] = Lookup{static_cast<int16_t>(slots.size()), 0, kSecondLevel};
    for (uint32_t tail = 0; tail < tails; ++tail)
      slots.push_back(slotOf(matchOf((prefix << second) | tail)));
  }
}

std::vector<Lookup> buildLookupTable() {
  std::vector<Lookup> slots(kSecondLevelAt);
  derive(slots, kWhiteAt, gp4_white, G4_COLOUR_CODES, kColourFirst, kColourSecond);
  derive(slots, kBlackAt, gp4_black, G4_COLOUR_CODES, kColourFirst, kColourSecond);
  derive(slots, kModeAt, two_D, G4_MODE_CODES, kModeFirst, kModeSecond);
  return slots;
}

}  // namespace

// Built on first use. Null when its allocation fails: the decoder then
// fails as without memory for its reference line, and the next call tries
// again (a static whose initialisation throws is not yet initialised).
const Lookup *lookupTable() {
  try {
    static const std::vector<Lookup> slots = buildLookupTable();
    return slots.data();
  } catch (const std::bad_alloc &) {
    return nullptr;
  }
}

namespace {

// The bit reader of decodeRows, for takeBytes.
struct BitState {
  const uint8_t *cursor;
  const uint8_t *end;
  uint64_t bits;
  int held;
  int phantom;  // bytes that came in as zero bits because a read delivered nothing
};

// Takes bytes one at a time, as a one-byte-at-a-time decoder does, until
// more than 24 bits are held. Kept out of line, and working on a copy, so
// that the decoding loop keeps its bit reader in registers.
template <bool Reverse>
__attribute__((noinline)) BitState takeBytes(ByteReader &in, BitState state) {
  if (state.held == 0) state.bits = 0;
  else state.bits &= ~uint64_t{0} << (64 - state.held);
  do {
    int byte;
    if (state.cursor < state.end) {
      byte = *state.cursor++;
    } else {
      in.cursor = state.cursor;
      in.end = state.end;
      byte = in.next();
      state.cursor = in.cursor;
      state.end = in.end;
    }
    // A failed read still shifts: zero bits come in.
    if (byte >= 0) {
      const uint32_t value = Reverse ? FillOrderTable[byte] : static_cast<uint32_t>(byte);
      state.bits |= uint64_t{value} << (56 - state.held);
    } else {
      ++state.phantom;
    }
    state.held += 8;
  } while (state.held <= 24);
  return state;
}

// Why decoding stopped early: an end-of-block code before the last line, a
// lookup that matches no code, or a code whose run leaves the row.
enum class Damage { None, EndOfBlock, NoCode, BadRun };

// Decodes with the data bytes taken as they are (Reverse false) or reversed
// through FillOrderTable.
template <bool Reverse>
int32_t decodeRows(const Job &job, ByteReader &in, const Hooks &hooks, uint16_t *lists) {
  const int width = job.pelsPerLine;
  const int lines = job.lines;
  const int rowBytes = (width + 7) / 8;
  FilterSetup *const setup = job.setup;

  // Local copies, so that the row stores (through byte pointers, which may
  // alias anything) do not force the table and the input to be reloaded.
  const Lookup *const codes = lookupTable();
  const uint8_t *cursor = in.cursor;
  const uint8_t *end = in.end;
  const uint32_t progressBase = setup != nullptr ? static_cast<uint32_t>(setup->percentDone) : 0;
  const uint32_t span = static_cast<uint32_t>(job.progressSpan);

  // The reference line above (all white before the first row) and the row
  // being decoded, as changing elements. b1 is found by walking the
  // reference list: the searches of one row never move backwards.
  const size_t listSize = static_cast<size_t>(width) + 3;
  uint16_t *reference = lists;
  uint16_t *coding = lists + listSize;
  reference[0] = reference[1] = reference[2] = static_cast<uint16_t>(width);
  int codingCount = 0;
  bool lastBlack = false;  // colour of the pixel before a0 in the coding row
  int next1 = 0;           // first reference entry beyond the last search position

  // The changing element on the reference line from `position` on that
  // starts the colour opposite to `black`: beyond position, or at it when
  // position is 0, the imaginary white pixel before the row.
  const auto changing = [&](int position, bool black) -> int {
    if (position >= width) return width;
    if (position > 0) {
      // Searches usually pass 0 to 2 entries: the first three are compared
      // without branches (the list ends with three entries of the width,
      // which no position reaches), the rest walked.
      const int k = next1;
      next1 = k + (reference[k] <= position) + (reference[k + 1] <= position) +
              (reference[k + 2] <= position);
      while (reference[next1] <= position) ++next1;
    }
    // Entries at even places start black runs, at odd places white ones.
    const int wanted = black ? 1 : 0;
    return reference[next1 + ((next1 ^ wanted) & 1)];
  };

  bool black = false;
  int a0 = 0;
  int b1 = width;
  int rowsDone = 0;
  int rowsInStrip = 0;
  int endOfLines = 0;
  uint8_t *row = job.strip;
  int32_t result = 0;
  Damage damage = Damage::None;

  // Hands the rows gathered in the strip buffer to the strip writer and
  // starts a new strip.
  const auto handOnStrip = [&]() {
    if (job.writer != nullptr)
      job.writer(setup, job.strip, job.points, job.dims, job.precision, rowsInStrip);
    std::memset(job.strip, 0, static_cast<size_t>(job.stripBufferSize));
    row = job.strip;
    rowsInStrip = 0;
  };

  // Writes the run [a0, next) in the current colour: where the colour
  // changes it is noted in the change list and marked in the row. Without
  // branches, since after a pass code the colour goes on unchanged.
  const auto writeRun = [&]() {
    const unsigned change = black != lastBlack ? 1u : 0u;
    coding[codingCount] = static_cast<uint16_t>(a0);
    codingCount += static_cast<int>(change);
    row[a0 >> 3] = static_cast<uint8_t>(row[a0 >> 3] | ((change << 7) >> (a0 & 7)));
    lastBlack = black;
  };
  // Ends the current run at `next` (vertical and pass codes): false when
  // `next` lies before a0 or past the row, which is damaged data.
  const auto runTo = [&](int next) {
    if (next < a0 || next > width) return false;
    if (next > a0) {
      writeRun();
      a0 = next;
    }
    return true;
  };
  // The coded bits not yet used, first bit in the most significant
  // position: `held` of them are valid, the rest are zero or (after a word
  // load) the bits that follow. The bytes before the cursor are in it.
  //
  // A one-byte-at-a-time decoder keeps a 32-bit window and, before every
  // lookup, takes bytes until more than 24 bits are left. Within the
  // reader's stretch that is done here with one 8-byte load, which leaves
  // more bits at hand; the stretch's bytes may be taken early, as nobody sees
  // them go. Near its end the bytes are taken one at a time as that decoder
  // takes them, so a refill of the reader happens exactly when it would:
  // both hold the same bits modulo 8, and once fewer than 25 are left here
  // the same number are left there.
  uint64_t bits = 0;
  int held = 0;
  int heldAtPeek = 0;
  int phantom = 0;
  const auto slowRefill = [&]() {
    BitState state{cursor, end, bits, held, phantom};
    state = takeBytes<Reverse>(in, state);
    cursor = state.cursor;
    end = state.end;
    bits = state.bits;
    held = state.held;
    phantom = state.phantom;
  };
  // Whether the damage lies where the data has run out: at an end-of-block
  // code, in a code that took bits past the data's end, or at a lookup that
  // finds nothing but zeros left. Once a read has delivered nothing, every
  // later byte comes in as zeros below the data's last bits; before that the
  // rest of the data is unread and the damage is real.
  const auto ranOut = [&]() {
    if (damage == Damage::EndOfBlock) return true;
    if (phantom == 0) return false;
    const int real = held - 8 * phantom;
    if (damage == Damage::BadRun) return real < 0;
    return real <= 0 || (bits >> (64 - real)) == 0;
  };
  // Returns the next 16 bits, refilling first as described.
  const auto peekBits = [&]() -> uint32_t {
    if (held <= 24) {
      if (!Reverse && end - cursor >= 8) {
        bits |= loadBig64(cursor) >> held;
        cursor += (63 - held) >> 3;
        held |= 56;
      } else {
        slowRefill();
      }
    }
    heldAtPeek = held;
    return static_cast<uint32_t>(bits >> 48);
  };
  const auto consume = [&](unsigned count) {
    bits <<= count;
    held -= static_cast<int>(count);
  };

  // One run of a horizontal-mode pair in the current colour: make-up codes
  // (and end-of-line codes) until a terminating code. False on damaged data.
  const auto horizontalRun = [&]() -> bool {
    for (;;) {
      const Lookup code = findColour(codes, peekBits(), black);
      if (code.index == kNoMatch) {
        damage = Damage::NoCode;
        return false;
      }
      consume(code.bits);
      const int next = a0 + code.value;
      if (next > width) {
        damage = Damage::BadRun;
        return false;
      }
      if (next > a0) {
        writeRun();
        a0 = next;
      }
      if (code.index <= 63) return true;
    }
  };

  while (rowsDone < lines) {
    const Lookup code = findMode(codes, peekBits());
    bool passed = false;
    if (code.index - 2u <= 6u) {
      // Vertical: the run ends at b1 moved by the code's value.
      endOfLines = 0;
      consume(code.bits);
      if (!runTo(b1 + code.value)) {
        damage = Damage::BadRun;
        result = 21;
        break;
      }
    } else if (code.index == 1) {
      // Horizontal: two runs, the second of the other colour; the colour
      // changes back below.
      endOfLines = 0;
      consume(code.bits);
      bool good = horizontalRun();
      if (good) {
        black = !black;
        good = horizontalRun();
      }
      if (!good) {
        result = 21;
        break;
      }
    } else if (code.index == 0) {
      // Pass: the run ends at b2; the colour stays.
      endOfLines = 0;
      consume(code.bits);
      if (!runTo(changing(b1, !black))) {
        damage = Damage::BadRun;
        result = 21;
        break;
      }
      passed = true;
    } else if (code.index == G4_MODE_CODES - 1) {
      consume(code.bits);
      if (++endOfLines == 2) {
        // End of block before the last line: the image is cut short.
        damage = Damage::EndOfBlock;
        result = 21;
        break;
      }
      continue;
    } else {
      damage = Damage::NoCode;
      result = 21;
      break;
    }

    if (a0 != width) {
      if (!passed) black = !black;
      b1 = changing(a0, black);
      continue;
    }

    // The row is complete: its marks become pixels, and its changes the
    // reference line.
    if (toPixels(row, rowBytes)) clearFrom(row, width, rowBytes);
    coding[codingCount] = coding[codingCount + 1] = coding[codingCount + 2] = static_cast<uint16_t>(width);
    uint16_t *const swap = reference;
    reference = coding;
    coding = swap;
    codingCount = 0;
    lastBlack = false;
    next1 = 0;
    black = false;
    a0 = 0;
    ++rowsDone;
    ++rowsInStrip;
    row += rowBytes;
    if (setup != nullptr) {
      setup->percentDone = static_cast<int32_t>(
          progressBase + (100u * static_cast<uint32_t>(rowsDone) / static_cast<uint32_t>(lines)) * span / 100u);
      if (hooks.poll != nullptr) {
        const int32_t stop = hooks.poll(setup);
        if (stop != 0) {
          result = stop;
          break;
        }
      }
    }
    b1 = changing(0, false);
    if (rowsInStrip == job.rowsPerStrip || rowsDone == lines) handOnStrip();
  }
  // A row left unfinished holds the pixels of the runs written so far.
  if (a0 > 0) {
    toPixels(row, rowBytes);
    clearFrom(row, a0, rowBytes);
  }
  // Damaged or cut-short data: the whole rows decoded so far still reach the
  // writer (the unfinished row does not), and only then is the host told,
  // once, how far the image got.
  if (result == 21) {
    if (rowsInStrip > 0) handOnStrip();
    if (hooks.report != nullptr) hooks.report(setup, 21, Stop{rowsDone, lines, ranOut() ? 1 : 0});
  }
  // Where the one-byte-at-a-time decoder stopped reading: after its last
  // refill it held 25 to 32 bits, as many as here modulo 8.
  if (heldAtPeek > 24) cursor -= (heldAtPeek - 25) >> 3;
  in.cursor = cursor;
  in.end = end;
  return result;
}

}  // namespace

int32_t decode(const Job &job, ByteReader &in, const Hooks &hooks) {
  const int width = job.pelsPerLine;
  if (job.lines == 0) return 0;
  const int rowBytes = (width + 7) / 8;
  // The strip must hold rowsPerStrip rows; anything else would write outside it.
  if (job.rowsPerStrip < 1 || (rowBytes > 0 && job.strip == nullptr) ||
      int64_t{job.stripBufferSize} < int64_t{job.rowsPerStrip} * rowBytes)
    return -1;

  // The reference line, held as its changing elements, and the row being
  // decoded: the decoder's only allocation.
  void *lists = memalloc(static_cast<uint32_t>(2 * (static_cast<size_t>(width) + 3) * sizeof(uint16_t)));
  if (lists == nullptr || lookupTable() == nullptr) {
    if_free(&lists);
    if (hooks.report != nullptr) hooks.report(job.setup, 27, Stop{0, 0, 0});
    return 27;
  }
  const int32_t result = job.fillOrder == 1
                             ? decodeRows<false>(job, in, hooks, static_cast<uint16_t *>(lists))
                             : decodeRows<true>(job, in, hooks, static_cast<uint16_t *>(lists));
  if_free(&lists);
  return result;
}

}  // namespace g4

extern "C" uint16_t FindChangingElement(const uint8_t *line, uint16_t position, uint8_t colour,
                                        uint16_t width) {
  return static_cast<uint16_t>(g4::findChanging(line, position, colour == 0xFF, width));
}
