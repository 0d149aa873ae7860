// Internals of the Group 4 decoder: the lookup tables derived from the code
// tables, the changing-element search, and the decoding engine behind
// ReadGROUP4Data, which takes its bytes from a ByteReader and talks to the
// host through two hooks so that it can be driven without a stream.
#pragma once

#include <ibgp4/gp4.h>

#include <cstdint>

namespace g4 {

// One slot of a derived table: the entry of the code table that a linear scan
// finds first for every bit pattern that leads to this slot.
struct Lookup {
  int16_t value;  // the entry's value; for kSecondLevel the start of its block
  uint8_t bits;   // the entry's bit length
  uint8_t index;  // the entry's index in its code table, or one of:
};
constexpr uint8_t kNoMatch = 0xFF;
constexpr uint8_t kSecondLevel = 0xFE;

// The derived tables, all in one array. Each looks at the next 16 bits: its
// first `First` bits pick a slot; codes longer than that continue in a block
// of 2^Second slots, whose start a kSecondLevel slot holds in its value.
// The first-level slots of the white, black and mode codes come first, at
// fixed places; the second-level blocks follow. Both colours have the same
// shape, so that the colour picks a table without a branch.
constexpr int kColourFirst = 9, kColourSecond = 4;
constexpr int kWhiteAt = 0, kBlackAt = kWhiteAt + (1 << kColourFirst);
constexpr int kModeFirst = 7, kModeSecond = 5, kModeAt = kBlackAt + (1 << kColourFirst);
constexpr int kSecondLevelAt = kModeAt + (1 << kModeFirst);

// Built once, on first use, from gp4_white, gp4_black and two_D so that
// every peek yields exactly the entry that a scan of the code table from
// index 0 finds first.
const Lookup *lookupTable();

inline Lookup findColour(const Lookup *slots, uint32_t peek, bool black) {
  Lookup slot = slots[(black ? kBlackAt : kWhiteAt) + (peek >> (16 - kColourFirst))];
  if (slot.index == kSecondLevel)
    slot = slots[slot.value + ((peek >> (16 - kColourFirst - kColourSecond)) & ((1u << kColourSecond) - 1))];
  return slot;
}
inline Lookup findWhite(const Lookup *slots, uint32_t peek) { return findColour(slots, peek, false); }
inline Lookup findBlack(const Lookup *slots, uint32_t peek) { return findColour(slots, peek, true); }
inline Lookup findMode(const Lookup *slots, uint32_t peek) {
  Lookup slot = slots[kModeAt + (peek >> (16 - kModeFirst))];
  if (slot.index == kSecondLevel)
    slot = slots[slot.value + ((peek >> (16 - kModeFirst - kModeSecond)) & ((1u << kModeSecond) - 1))];
  return slot;
}

// Both runs of a horizontal-mode pair in one step: for the next kPairBits
// bits after the mode code, the two terminating codes they begin with, the
// first of the colour of a0's run and the second of the other, when both
// lie within those bits; else bits is 0 and the runs are decoded one by one.
// Only built when the colour codes are prefix-free (no code begins another),
// so that each code's entry depends on its own bits alone.
struct RunPair {
  uint8_t first;      // the first run's length
  uint8_t second;     // the second run's length
  uint8_t firstBits;  // the first code's bit length
  uint8_t bits;       // both codes' bit length, or 0
};
constexpr int kPairBits = 10;
constexpr int kPairsWhiteFirst = 0, kPairsBlackFirst = 1 << kPairBits;

// Built with lookupTable, from it; null when that is.
const RunPair *runPairTable();

inline RunPair findPair(const RunPair *pairs, uint32_t peek, bool black) {
  return pairs[(black ? kPairsBlackFirst : kPairsWhiteFirst) + (peek >> (16 - kPairBits))];
}

// The first level of the mode codes again, each slot with what the decoder
// does for a pass or vertical code, so that it takes both without telling
// them apart: a0 goes to b1 (vertical) or b2 (pass, its value 0), moved by
// the value; a vertical code changes the colour there. Other slots: as the
// first level, with the step fields 0.
struct ModeStep {
  int16_t value;
  uint8_t bits;
  uint8_t index;
  uint8_t mark;      // the mark bit of a colour change at the row's first pixel: 0x80, or 0
  uint8_t listStep;  // bytes the row's change list grows by: 2, or 0
  uint8_t fromB2;    // bytes from b1 to the entry a0 moves from: 2 for pass, else 0
  uint8_t step;      // 1 for a pass or vertical code, else 0
};

// Built with lookupTable; null when that is.
const ModeStep *modeStepTable();

// The first entry of table[0..count) that matches peek, by linear scan.
int firstMatch(const G4CodeEntry *table, int count, uint32_t peek);


// Where the decoder's bytes come from. next() returns the next byte, or -1
// when the read delivered nothing; refill is called once the bytes between
// cursor and end are used up and may set them to a new stretch.
struct ByteReader {
  const uint8_t *cursor = nullptr;
  const uint8_t *end = nullptr;
  int (*refill)(ByteReader *reader) = nullptr;
  void *context = nullptr;
  bool failed = false;  // refill set it: a read of the source failed

  int next() {
    if (cursor < end) return *cursor++;
    return refill(this);
  }
};

// What an error report tells besides its code: the whole rows handed on
// before decoding stopped, the lines the image should have, and whether the
// data ran out (an end-of-block code, or no bytes left) rather than holding
// a code that does not decode.
struct Stop {
  int32_t rows;
  int32_t lines;
  int32_t ended;
};

// How the decoder reaches the host: the escape poll after every row and the
// report of an error. Either may be null.
struct Hooks {
  int32_t (*poll)(FilterSetup *setup) = nullptr;
  void (*report)(FilterSetup *setup, int32_t code, const Stop &stop) = nullptr;
};

struct Job {
  FilterSetup *setup;
  int32_t progressSpan;
  uint8_t *strip;
  int32_t fillOrder;
  uint16_t pelsPerLine;
  uint16_t lines;
  int32_t rowsPerStrip;
  StripWriter writer;
  CoordCell *points;
  SmallCell *dims;
  int16_t precision;
  int32_t stripBufferSize;
};

// Decodes job.lines rows; the result as ReadGROUP4Data's.
int32_t decode(const Job &job, ByteReader &in, const Hooks &hooks);

}  // namespace g4
