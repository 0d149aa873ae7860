// The Group 4 (T.6) decoding engine: rows decoded against the row above into
// the strip buffer, strips handed on to the strip writer.
//
// A RowDecoder decodes code after code; it takes its bits from a BitReader,
// keeps the reference line and the row being decoded as ChangeLists, and
// builds the rows in a StripBuffer.
//
// The code lookup is a derived table that yields the same entry as a scan of
// the code table from its first entry; a row is written as one mark per
// colour change, which a prefix XOR turns into pixels, and b1 is followed
// through the reference line's list of changes. FindChangingElement, the
// exported search on pixels, uses whole-byte bit searches.
#include "group4.h"

#include <algorithm>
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

// For every pattern of the first `bits` bits (the rest zero), the index that
// firstMatch finds, or -1: each entry, from the last to the first, claims
// the patterns it matches, so the first that matches has the last word. An
// entry whose mask is its leading `bits` ones matches one stretch of
// patterns; any other is tested pattern by pattern.
std::vector<int16_t> firstMatches(const G4CodeEntry *table, int count, int bits) {
  const uint32_t patterns = 1u << bits;
  std::vector<int16_t> matches(patterns, -1);
  for (int i = count - 1; i >= 0; --i) {
    const G4CodeEntry &entry = table[i];
    const uint32_t leading = entry.bits <= bits ? (0xFFFFu << (16 - entry.bits)) & 0xFFFFu : 0;
    if (entry.bits >= 1 && entry.bits <= bits && entry.mask == leading) {
      if ((entry.code & ~entry.mask) != 0) continue;  // matches nothing
      const uint32_t from = static_cast<uint32_t>(entry.code) >> (16 - bits);
      const uint32_t span = 1u << (bits - entry.bits);
      std::fill(matches.begin() + from, matches.begin() + from + span, static_cast<int16_t>(i));
      continue;
    }
    for (uint32_t pattern = 0; pattern < patterns; ++pattern)
      if (((pattern << (16 - bits)) & entry.mask) == entry.code) matches[pattern] = static_cast<int16_t>(i);
  }
  return matches;
}

// Fills the first-level slots of one table at `at` and appends its
// second-level blocks to `slots`.
void derive(std::vector<Lookup> &slots, int at, const G4CodeEntry *table, int count, int first,
            int second) {
  int longest = 0;
  for (int i = 0; i < count; ++i)
    if (table[i].bits > longest) longest = table[i].bits;
  if (longest > first + second) std::abort();  // the level sizes do not fit the table
  // Every mask lies within the first `first + second` bits, so the first
  // match is a function of them alone: worked out for all patterns at once.
  const std::vector<int16_t> matches = firstMatches(table, count, first + second);
  const auto matchOf = [&](uint32_t pattern) { return matches[pattern]; };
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

bool prefixFree(const G4CodeEntry *table, int count) {
  for (int i = 0; i < count; ++i)
    for (int j = 0; j < count; ++j)
      if (i != j && table[j].bits >= table[i].bits && (table[j].code & table[i].mask) == table[i].code)
        return false;
  return true;
}

// The pairs for a first run of colour `black`, from the derived colour
// tables. With prefix-free codes the entry found for a code depends on its
// bits alone, so the zeros below the pattern do not matter.
void derivePairs(RunPair *pairs, const Lookup *slots, bool black) {
  for (uint32_t pattern = 0; pattern < (1u << kPairBits); ++pattern) {
    const uint32_t peek = pattern << (16 - kPairBits);
    const Lookup first = findColour(slots, peek, black);
    if (first.index > 63 || first.bits >= kPairBits) continue;
    const Lookup second = findColour(slots, (peek << first.bits) & 0xFFFFu, !black);
    if (second.index > 63 || first.bits + second.bits > kPairBits) continue;
    pairs[pattern] = RunPair{static_cast<uint8_t>(first.value), static_cast<uint8_t>(second.value),
                             first.bits, static_cast<uint8_t>(first.bits + second.bits)};
  }
}

struct Tables {
  std::vector<Lookup> slots;
  std::vector<RunPair> pairs;
  std::vector<ModeStep> modes;
};

// The mode steps from the first level of the mode codes (indexes in two_D:
// 0 pass, 2 to 8 vertical).
void deriveModeSteps(std::vector<ModeStep> &modes, const Lookup *slots) {
  for (int slot = 0; slot < (1 << kModeFirst); ++slot) {
    const Lookup code = slots[kModeAt + slot];
    ModeStep &step = modes[static_cast<size_t>(slot)];
    step.value = code.value;
    step.bits = code.bits;
    step.index = code.index;
    const bool pass = code.index == 0;
    const bool vertical = code.index >= 2 && code.index <= 8;
    step.mark = vertical ? 0x80 : 0;
    step.listStep = vertical ? 2 : 0;
    step.fromB2 = pass ? 2 : 0;
    step.step = pass || vertical ? 1 : 0;
  }
}

Tables buildTables() {
  Tables tables;
  std::vector<Lookup> &slots = tables.slots;
  slots.resize(kSecondLevelAt);
  derive(slots, kWhiteAt, gp4_white, G4_COLOUR_CODES, kColourFirst, kColourSecond);
  derive(slots, kBlackAt, gp4_black, G4_COLOUR_CODES, kColourFirst, kColourSecond);
  const size_t modeBlocks = slots.size();
  derive(slots, kModeAt, two_D, G4_MODE_CODES, kModeFirst, kModeSecond);
  tables.pairs.assign(2u << kPairBits, RunPair{0, 0, 0, 0});
  tables.modes.assign(1u << kModeFirst, ModeStep{});
  deriveModeSteps(tables.modes, slots.data());
  // The decoder looks for the horizontal code (index 1) at the first level only.
  for (size_t slot = modeBlocks; slot < slots.size(); ++slot)
    if (slots[slot].index == 1) std::abort();
  if (prefixFree(gp4_white, G4_COLOUR_CODES) && prefixFree(gp4_black, G4_COLOUR_CODES)) {
    derivePairs(tables.pairs.data() + kPairsWhiteFirst, slots.data(), false);
    derivePairs(tables.pairs.data() + kPairsBlackFirst, slots.data(), true);
  }
  return tables;
}

// Built on first use. Null when its allocation fails: the decoder then
// fails as without memory for its reference line, and the next call tries
// again (a static whose initialisation throws is not yet initialised).
const Tables *tables() {
  try {
    static const Tables built = buildTables();
    return &built;
  } catch (const std::bad_alloc &) {
    return nullptr;
  }
}

}  // namespace

const Lookup *lookupTable() {
  const Tables *built = tables();
  return built != nullptr ? built->slots.data() : nullptr;
}
const RunPair *runPairTable() {
  const Tables *built = tables();
  return built != nullptr ? built->pairs.data() : nullptr;
}
const ModeStep *modeStepTable() {
  const Tables *built = tables();
  return built != nullptr ? built->modes.data() : nullptr;
}

namespace {

// Why decoding stopped early: an end-of-block code before the last line, a
// lookup that matches no code, or a code whose run leaves the row.
enum class Damage { None, EndOfBlock, NoCode, BadRun };

// The bit reader's state, handed to takeBytes and back by value.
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

// The coded bits not yet used, first bit in the most significant position:
// `held` of them are valid, the rest are zero or (after a word load) the
// bits that follow. The bytes before the cursor are in it. Data bytes are
// taken as they are (Reverse false) or reversed through FillOrderTable.
//
// A one-byte-at-a-time decoder keeps a 32-bit window and, before every
// lookup, takes bytes until more than 24 bits are left. Within the reader's
// stretch that is done here with one 8-byte load, which leaves more bits at
// hand; the stretch's bytes may be taken early, as nobody sees them go. Near
// its end the bytes are taken one at a time as that decoder takes them, so a
// refill of the reader happens exactly when it would: both hold the same
// bits modulo 8, and once fewer than 25 are left here the same number are
// left there.
template <bool Reverse>
class BitReader {
 public:
  explicit BitReader(ByteReader &in) : in_(in), state_{in.cursor, in.end, 0, 0, 0} {}

  // The next 16 bits, refilling first as described.
  uint32_t peek() {
    if (state_.held <= 24) refill();
    heldAtPeek_ = state_.held;
    return static_cast<uint32_t>(state_.bits >> 48);
  }
  // The next `count` bits (at most 16), after the refill of a peek.
  uint32_t peekLeading(unsigned count) {
    if (state_.held <= 24) refill();
    heldAtPeek_ = state_.held;
    return static_cast<uint32_t>(state_.bits >> (64 - count));
  }
  // The next 16 bits again, without the refill (a peek has just been made).
  uint32_t held16() const { return static_cast<uint32_t>(state_.bits >> 48); }
  void consume(unsigned count) {
    state_.bits <<= count;
    state_.held -= static_cast<int>(count);
  }

  // Whether the damage lies where the data has run out: at an end-of-block
  // code, in a code that took bits past the data's end, or at a lookup that
  // finds nothing but zeros left. Once a read has delivered nothing, every
  // later byte comes in as zeros below the data's last bits; before that the
  // rest of the data is unread and the damage is real.
  bool sourceFailed() const { return in_.failed; }

  bool ranOut(Damage damage) const {
    if (damage == Damage::EndOfBlock) return true;
    if (state_.phantom == 0) return false;
    const int real = state_.held - 8 * state_.phantom;
    if (damage == Damage::BadRun) return real < 0;
    return real <= 0 || (state_.bits >> (64 - real)) == 0;
  }

  // Gives the reader back its cursor where the one-byte-at-a-time decoder
  // stopped reading: after its last refill it held 25 to 32 bits, as many as
  // here modulo 8.
  void handBack() {
    if (heldAtPeek_ > 24) state_.cursor -= (heldAtPeek_ - 25) >> 3;
    in_.cursor = state_.cursor;
    in_.end = state_.end;
  }

 private:
  void refill() {
    if (!Reverse && state_.end - state_.cursor >= 8) {
      state_.bits |= loadBig64(state_.cursor) >> state_.held;
      state_.cursor += (63 - state_.held) >> 3;
      state_.held |= 56;
    } else {
      state_ = takeBytes<Reverse>(in_, state_);
    }
  }

  ByteReader &in_;
  BitState state_;
  int heldAtPeek_ = 0;  // bits held at the last peek
};

// The reference line above (all white before the first row) and the row
// being decoded, as their changing elements: entries at even places start
// black runs, at odd places white ones. Each list rises strictly, ends with
// kTrail entries of the width and has one entry before its first: 0 in the
// reference line (below every position searched from), 0xFFFF in the coding
// row (no position), so that neither end needs a test.
//
// b1 is kept as its place in the reference list, which tells the colour it
// starts. After a vertical code the next b1 is one place before or after it,
// or beyond those; after a pass code (a0 moves to b2, the entry after b1) it
// is two places on; after a horizontal pair it is at b1's place or two,
// four ... places on.
class ChangeLists {
 public:
  static constexpr int kTrail = 5;
  // The entries both lists take.
  static size_t entries(int width) { return 2 * (static_cast<size_t>(width) + 1 + kTrail); }

  ChangeLists(uint16_t *lists, int width)
      : reference_(lists + 1), coding_(lists + width + 1 + kTrail + 1), width_(width) {
    reference_[-1] = 0;
    coding_[-1] = kNoPosition;
    for (int i = 0; i < kTrail; ++i) reference_[i] = static_cast<uint16_t>(width);
  }

  // b1 at the start of a row: the reference line's first black pixel, or
  // the width.
  int firstChange() {
    at_ = reference_;
    return *at_;
  }
  // The colour of the run from a0: b1 starts the other one.
  bool black() const { return ((at_ - reference_) & 1) != 0; }
  // b1, or with `bytes` 2 b2, the changing element after it.
  int b1Or2(unsigned bytes) const {
    return *reinterpret_cast<const uint16_t *>(reinterpret_cast<const char *>(at_) + bytes);
  }

  // b1 once a vertical code has moved a0 (0 < a0 < width) from b1 and the
  // colour has changed: the first entry beyond a0 of the colour opposite
  // to b1's. No earlier entry but the one before b1 can lie beyond a0 (a0
  // is at most three left of b1), and mostly it is the one after b1; the
  // next one is compared too without a branch, the rest walked. With
  // `passBytes` 2, b1 once a pass code has moved a0 to b2 (< width): the
  // colour stays, b1 is two places on.
  int afterStep(int a0, unsigned passBytes) {
    const uint16_t *const at = at_;
    // Three selections, two of them side by side, keep the step from a0 to
    // the next b1 short.
    const uint16_t *const beyond = at[3] <= a0 ? at + 5 : at + 3;
    const uint16_t *const near = at[-1] > a0 ? at - 1 : at + 1;
    const uint16_t *next = at[1] <= a0 ? beyond : near;
    // After a pass code (a0 at b2, the entry after b1) the selections give
    // three places on, one past b1's colour: b1 is two places on.
    next = reinterpret_cast<const uint16_t *>(reinterpret_cast<const char *>(next) - passBytes);
    if (__builtin_expect(*next <= a0, 0)) {
      do next += 2;
      while (*next <= a0);
    }
    at_ = next;
    return *next;
  }
  // b1 once a horizontal pair has moved a0 (< width) on, the colour back to
  // the one before: the first entry beyond a0 at b1's place or two, four
  // ... places on (none before b1 lies beyond a0). At 0, a0 is the
  // imaginary pixel again and b1 stays.
  int afterHorizontal(int a0) {
    if (a0 > 0) {
      const uint16_t *const at = at_;
      const uint16_t *next = at[0] <= a0 ? (at[2] <= a0 ? at + 4 : at + 2) : at;
      while (*next <= a0) next += 2;
      at_ = next;
    }
    return *at_;
  }
  // b1 when a vertical code leaves a0 at 0, the colour now `black`: a0 is
  // the imaginary pixel before the row again, so b1 is the first entry that
  // starts the other colour.
  int atRowStart(bool black) {
    at_ = reference_ + (black ? 1 : 0);
    return *at_;
  }

  // The colour changes at `position` of the coding row; a change at the
  // position of the last one (a run of no pixels between) undoes it. Only a
  // run of no pixels (`empty`: a0 did not move) can end there, as the
  // changes lie at or before a0.
  void flip(int position, unsigned bytes, bool empty) {
    if (__builtin_expect(empty, 0) && end_[-1] == position) {
      --end_;
    } else {
      *end_ = static_cast<uint16_t>(position);
      end_ = reinterpret_cast<uint16_t *>(reinterpret_cast<char *>(end_) + bytes);
    }
  }
  bool rowHasChanges() const { return end_ != coding_; }

  // The finished coding row becomes the reference line.
  void nextRow() {
    for (int i = 0; i < kTrail; ++i) end_[i] = static_cast<uint16_t>(width_);
    uint16_t *const swap = reference_;
    reference_ = coding_;
    coding_ = swap;
    reference_[-1] = 0;
    coding_[-1] = kNoPosition;
    end_ = coding_;
    at_ = reference_;
  }

 private:
  static constexpr uint16_t kNoPosition = 0xFFFF;  // widths are below it

  uint16_t *reference_;
  uint16_t *coding_;
  uint16_t *end_ = coding_;  // after the last change in the coding row
  int width_;
  const uint16_t *at_ = reference_;  // b1 in the reference list
};

// The strip buffer: rows are decoded into it one below the other, as change
// marks that become pixels when the row is complete, and handed to the strip
// writer when the strip is full or the image complete.
class StripBuffer {
 public:
  explicit StripBuffer(const Job &job)
      : job_(job), row_(job.strip), rowBytes_((job.pelsPerLine + 7) / 8) {}

  int rows() const { return rows_; }
  bool full() const { return rows_ == job_.rowsPerStrip; }

  // Marks a colour change at `position` of the row being decoded; a second
  // change at the same position takes the mark away again.
  void flip(int position, unsigned mark) {
    // Unsigned, the byte's index needs no sign extension.
    const unsigned at = static_cast<unsigned>(position);
    // The mark in every byte of a word: its low byte shifted by at & 31 is
    // the mark shifted by at & 7, and the shift needs no masking.
    const uint32_t marks = mark * 0x01010101u;
    row_[at >> 3] = static_cast<uint8_t>(row_[at >> 3] ^ (marks >> (at & 31)));
  }
  // The row is complete: its marks become pixels. A row without marks is
  // white already, as the buffer is cleared.
  void finishRow(bool marked) {
    if (marked && toPixels(row_, rowBytes_)) clearFrom(row_, job_.pelsPerLine, rowBytes_);
    row_ += rowBytes_;
    ++rows_;
  }
  // A row left unfinished holds the pixels of the runs written up to
  // `position`.
  void finishPartialRow(int position) {
    toPixels(row_, rowBytes_);
    clearFrom(row_, position, rowBytes_);
  }
  // Hands the rows gathered to the strip writer and starts a new strip.
  void handOn() {
    if (job_.writer != nullptr)
      job_.writer(job_.setup, job_.strip, job_.points, job_.dims, job_.precision, rows_);
    std::memset(job_.strip, 0, static_cast<size_t>(job_.stripBufferSize));
    row_ = job_.strip;
    rows_ = 0;
  }

 private:
  const Job &job_;
  uint8_t *row_;  // the row being decoded
  int rowBytes_;
  int rows_ = 0;  // whole rows in the strip
};

// percentDone after each row: the share of the lines done, in whole
// percent, scaled into the span from the base. Worked out again only when
// the percentage moves on, which spares most rows two divisions (working it
// out early would be harmless, late would not).
class Progress {
 public:
  Progress(uint32_t base, uint32_t span, uint32_t lines) : base_(base), span_(span), lines_(lines) {}

  int32_t after(uint32_t rows) {
    if (rows >= nextAt_) {
      const uint32_t percent = 100u * rows / lines_;
      value_ = static_cast<int32_t>(base_ + percent * span_ / 100u);
      // The fewest rows with a larger percentage: ceil((percent + 1) * lines / 100).
      nextAt_ = ((percent + 1) * lines_ + 99u) / 100u;
    }
    return value_;
  }

 private:
  uint32_t base_;
  uint32_t span_;
  uint32_t lines_;
  uint32_t nextAt_ = 0;  // rows at which the percentage is worked out again
  int32_t value_ = 0;
};

// Decodes the rows of a job, code by code, with the data bytes taken as they
// are (Reverse false) or reversed. The decoder is a local of decodeRows
// whose address goes nowhere, and its members are small enough to be
// inlined into one loop, so the compiler keeps most of its state in
// registers and the row stores (through byte pointers, which may alias
// anything) do not force it to be reloaded. A member left out of line would
// take `this` with it and undo that.
template <bool Reverse>
class RowDecoder {
 public:
  RowDecoder(const Job &job, ByteReader &in, const Hooks &hooks, uint16_t *lists)
      : job_(job),
        hooks_(hooks),
        codes_(lookupTable()),
        pairs_(runPairTable()),
        modes_(modeStepTable()),
        width_(job.pelsPerLine),
        lines_(job.lines),
        bits_(in),
        lists_(lists, job.pelsPerLine),
        strip_(job),
        progress_(job.setup != nullptr ? static_cast<uint32_t>(job.setup->percentDone) : 0,
                  static_cast<uint32_t>(job.progressSpan), job.lines),
        b1_(width_) {}

  int32_t run() {
    while (rowsDone_ < lines_ && decodeRow() == Step::RowEnd && finishRow()) {
    }
    return finish();
  }

 private:
  static constexpr int32_t kCorrupt = FILTER_ERR_DATA;  // ReadGROUP4Data's result for damaged data
  static constexpr unsigned kHorizontal = 1;  // indexes in the mode codes
  static constexpr unsigned kV0 = 2;  // then VR1-3 and VL1-3
  static constexpr unsigned kEndOfLine = G4_MODE_CODES - 1;

  // Where a mode code leaves the decoding: within the row, at its end, or
  // stopped (damaged data or an early end of block).
  enum class Step { InRow, RowEnd, Stop };

  // Decodes codes until the row is complete or decoding stops.
  Step decodeRow() {
    Step step;
    do {
      step = decodeCode();
    } while (step == Step::InRow);
    return step;
  }

  // Decodes the next mode code and the runs it ends.
  Step decodeCode() {
    const ModeStep &first = modes_[bits_.peekLeading(kModeFirst)];
    // Every code but the end of line is shorter than the first level.
    if (__builtin_expect(first.step != 0, 1)) return step(first);
    Lookup code{first.value, first.bits, first.index};
    // The horizontal code is a first-level one (buildTables makes sure).
    if (code.index == kHorizontal) return horizontal(code);
    if (code.index == kSecondLevel) code = findMode(codes_, bits_.held16());
    if (code.index == kEndOfLine) return endOfLine(code);
    return damaged(Damage::NoCode);
  }

  // Vertical: the run ends at b1 moved by the code's value, and the colour
  // changes there. Pass: the run ends at b2 (the code's value is 0); the
  // colour stays. Both are taken by one path, without a branch between
  // them, which in noise would go either way unforeseeably.
  Step step(const ModeStep &code) {
    // Taken before the row's byte store, which might alias the table.
    const unsigned fromB2 = code.fromB2;
    bits_.consume(code.bits);
    const int from = a0_;
    if (!runTo(lists_.b1Or2(fromB2) + code.value)) return damaged(Damage::BadRun);
    if (a0_ == width_) return Step::RowEnd;
    lists_.flip(a0_, code.listStep, a0_ == from);
    strip_.flip(a0_, code.mark);
    b1_ = a0_ > 0 ? lists_.afterStep(a0_, fromB2) : lists_.atRowStart(!lists_.black());
    return Step::InRow;
  }
  // Horizontal: two runs, the second of the other colour; the next run is
  // of the first colour again. Two short terminating codes are found in one
  // lookup; the peek before the second still takes place, so that the bytes
  // are read just as run by run (its bits were held already: a peek leaves
  // more than 24).
  Step horizontal(Lookup code) {
    bits_.consume(code.bits);
    const bool black = lists_.black();
    const RunPair pair = findPair(pairs_, bits_.peek(), black);
    if (pair.bits != 0) {
      bits_.consume(pair.firstBits);
      if (!shortRun(pair.first)) return Step::Stop;
      bits_.peek();
      bits_.consume(pair.bits - pair.firstBits);
      if (!shortRun(pair.second)) return Step::Stop;
    } else if (!horizontalRun(black) || !horizontalRun(!black)) {
      return Step::Stop;
    }
    if (a0_ == width_) return Step::RowEnd;
    b1_ = lists_.afterHorizontal(a0_);
    return Step::InRow;
  }
  // A run of a pair taken in one lookup, as horizontalRun ends it.
  bool shortRun(int run) {
    const int next = a0_ + run;
    if (next > width_) {
      noteDamage(Damage::BadRun);
      return false;
    }
    a0_ = next;
    if (a0_ < width_) flip(run == 0);
    return true;
  }
  // One end-of-line code is passed over; two in a row end the block, before
  // the last line, so the image is cut short. The next code is looked at
  // here, as the next step would look at it (the peek refills as that one
  // would), so that the other codes need not keep a count.
  Step endOfLine(Lookup code) {
    bits_.consume(code.bits);
    const Lookup next = findMode(codes_, bits_.peek());
    if (next.index != kEndOfLine) return Step::InRow;
    bits_.consume(next.bits);
    return damaged(Damage::EndOfBlock);
  }

  // One run of a horizontal-mode pair in colour `black`: make-up codes (and
  // end-of-line codes) until a terminating code; then the colour changes,
  // at a0 unless the run reaches the end of the row. False on damaged data.
  bool horizontalRun(bool black) {
    const int from = a0_;
    for (;;) {
      const Lookup code = findColour(codes_, bits_.peek(), black);
      if (code.index == kNoMatch) {
        noteDamage(Damage::NoCode);
        return false;
      }
      bits_.consume(code.bits);
      const int next = a0_ + code.value;
      if (next > width_) {
        noteDamage(Damage::BadRun);
        return false;
      }
      a0_ = next;
      if (code.index <= 63) break;
    }
    if (a0_ < width_) flip(a0_ == from);
    return true;
  }

  // Ends the current run at `next` (vertical and pass codes): false when
  // `next` lies before a0 or past the row, which is damaged data.
  bool runTo(int next) {
    if (next < a0_ || next > width_) return false;
    a0_ = next;
    return true;
  }
  // The colour changes at a0 (< width): noted in the change list and marked
  // in the row. The pixels between changes need no writing: the row is
  // built from its marks. `empty`: the run that ends here has no pixels.
  void flip(bool empty) {
    lists_.flip(a0_, 2, empty);
    strip_.flip(a0_, 0x80);
  }

  // The row is complete: its marks become pixels and its changes the
  // reference line; the host hears the progress and may stop; a full strip
  // is handed on. False when the host stopped the decoding.
  bool finishRow() {
    strip_.finishRow(lists_.rowHasChanges());
    lists_.nextRow();
    a0_ = 0;
    if (!countRow()) return false;
    b1_ = lists_.firstChange();
    return b1_ == width_ ? whiteRows() : true;
  }

  // Below a white row (or at the top), a row that opens with V0 is white:
  // it has no marks, the cleared buffer holds its pixels already, and its
  // change list would equal the reference line, so nothing of it is
  // written. Takes such rows until another code comes. False when the host
  // stopped the decoding.
  bool whiteRows() {
    while (rowsDone_ < lines_) {
      const Lookup code = findMode(codes_, bits_.peek());
      if (code.index != kV0) return true;
      bits_.consume(code.bits);
      strip_.finishRow(false);
      if (!countRow()) return false;
    }
    return true;
  }

  // Counts the row just finished and tells the host (the progress, then its
  // escape poll); then hands on a full strip, or the last. False when the
  // host stopped the decoding: the strip holding the row is not handed on.
  bool countRow() {
    ++rowsDone_;
    FilterSetup *const setup = job_.setup;
    if (setup != nullptr) {
      setup->percentDone = progress_.after(static_cast<uint32_t>(rowsDone_));
      if (hooks_.poll != nullptr) {
        const int32_t stop = hooks_.poll(setup);
        if (stop != 0) {
          result_ = stop;
          return false;
        }
      }
    }
    if (strip_.full() || rowsDone_ == lines_) strip_.handOn();
    return true;
  }

  void noteDamage(Damage damage) {
    damage_ = damage;
    result_ = kCorrupt;
  }
  Step damaged(Damage damage) {
    noteDamage(damage);
    return Step::Stop;
  }

  // Damaged or cut-short data: the whole rows decoded so far still reach the
  // writer (the unfinished row does not), and only then is the host told,
  // once, how far the image got.
  int32_t finish() {
    if (a0_ > 0 || lists_.rowHasChanges()) strip_.finishPartialRow(a0_);
    if (result_ == kCorrupt) {
      if (strip_.rows() > 0) strip_.handOn();
      if (hooks_.report != nullptr)
        hooks_.report(job_.setup, kCorrupt, Stop{rowsDone_, lines_, howItStopped()});
    }
    bits_.handBack();
    return result_;
  }

  // A failed read explains whatever followed it: the decoder saw zeros in
  // place of the bytes it could not have.
  int32_t howItStopped() const {
    if (bits_.sourceFailed()) return G4_ENDED_UNREADABLE;
    return bits_.ranOut(damage_) ? G4_ENDED_RAN_OUT : G4_ENDED_DAMAGED;
  }

  const Job &job_;
  const Hooks &hooks_;
  const Lookup *const codes_;
  const RunPair *const pairs_;
  const ModeStep *const modes_;
  const int width_;
  const int lines_;
  BitReader<Reverse> bits_;
  ChangeLists lists_;
  StripBuffer strip_;
  Progress progress_;
  int a0_ = 0;
  int b1_;
  int rowsDone_ = 0;
  int32_t result_ = 0;
  Damage damage_ = Damage::None;
};

template <bool Reverse>
int32_t decodeRows(const Job &job, ByteReader &in, const Hooks &hooks, uint16_t *lists) {
  RowDecoder<Reverse> decoder(job, in, hooks, lists);
  return decoder.run();
}

}  // namespace

int32_t decode(const Job &job, ByteReader &in, const Hooks &hooks) {
  const int width = job.pelsPerLine;
  if (job.lines == 0) return FILTER_OK;
  const int rowBytes = (width + 7) / 8;
  // The strip must hold rowsPerStrip rows; anything else would write outside it.
  if (job.rowsPerStrip < 1 || (rowBytes > 0 && job.strip == nullptr) ||
      int64_t{job.stripBufferSize} < int64_t{job.rowsPerStrip} * rowBytes)
    return FILTER_ERR_NO_STRIP;

  // The reference line, held as its changing elements, and the row being
  // decoded: the decoder's only allocation.
  void *lists = memalloc(static_cast<uint32_t>(ChangeLists::entries(width) * sizeof(uint16_t)));
  if (lists == nullptr || tables() == nullptr) {
    if_free(&lists);
    if (hooks.report != nullptr) hooks.report(job.setup, FILTER_ERR_RESOURCE, Stop{0, 0, 0});
    return FILTER_ERR_RESOURCE;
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
