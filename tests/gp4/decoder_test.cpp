// The Group 4 decoding engine on hand-made code sequences and on damaged
// data, and its derived tables against the code tables they come from.
#include <gtest/gtest.h>

#include <random>
#include <string>

#include "harness.h"

namespace {

using harness::bits;

// Spells code sequences as strings of 0 and 1 taken from the engine's own tables, so that a test
// names its codes by table index and joins them with plus. The strings become bytes and go through
// the harness, which gathers the result, strips, progress values, error reports and read count for
// the test to compare. Expected values are either worked out by hand or come from the step-by-step
// decoder run on the same data. The table tests come first because the sequences rest on those
// entries: a code sits at the top of its 16 bits, so the text starts from bit 15.
std::string codeOf(const G4CodeEntry &entry) {
  std::string text;
  for (int i = 0; i < entry.bits; ++i) text += (entry.code >> (15 - i)) & 1 ? '1' : '0';
  return text;
}

// The mode table is indexed by position: pass at 0, horizontal at 1, V0 at 2, then the right and
// left shifts, and the end-of-line code at 9.
const std::string V0 = codeOf(two_D[2]);
const std::string H = codeOf(two_D[1]);
const std::string PASS = codeOf(two_D[0]);
const std::string EOL = codeOf(two_D[9]);
// The distance k runs from 1 to 3, giving entries 3 to 5. V0 has its own name above.
std::string VR(int k) { return codeOf(two_D[2 + k]); }
// Left shifts of 1 to 3 are entries 6 to 8. A k of 0 would fall on the entry of VR(3), so V0 must
// be used for no shift.
std::string VL(int k) { return codeOf(two_D[5 + k]); }
// The index is a table position and equals the run length only up to 63. From 64 on come the
// make-up codes, so W(64) is a run of 64 but the next entry is 128, and 104 is the end-of-line
// code.
std::string W(int index) { return codeOf(gp4_white[index]); }
std::string B(int index) { return codeOf(gp4_black[index]); }

void expectSame(const reference::Outcome &fast, const reference::Outcome &slow) {
  ASSERT_EQ(fast.result, slow.result);
  ASSERT_EQ(fast.reports, slow.reports);
  ASSERT_EQ(fast.words, slow.words);
  ASSERT_EQ(fast.progress, slow.progress);
  ASSERT_EQ(fast.reads, slow.reads);
  ASSERT_EQ(fast.strips.size(), slow.strips.size());
  for (size_t i = 0; i < fast.strips.size(); ++i) {
    ASSERT_EQ(fast.strips[i].rows, slow.strips[i].rows) << i;
    ASSERT_EQ(fast.strips[i].bytes, slow.strips[i].bytes) << i;
  }
}

// ---- Tables ------------------------------------------------------------

TEST(Group4Tables, DerivedTablesGiveTheFirstMatchOfTheScanForEveryPeek) {
  const g4::Lookup *slots = g4::lookupTable();
  struct Case {
    g4::Lookup (*find)(const g4::Lookup *, uint32_t);
    const G4CodeEntry *codes;
    int count;
  } cases[] = {{g4::findWhite, gp4_white, G4_COLOUR_CODES},
               {g4::findBlack, gp4_black, G4_COLOUR_CODES},
               {g4::findMode, two_D, G4_MODE_CODES}};
  for (const Case &c : cases) {
    // Tries each 16-bit value the bit stream can present. The counter is wider than 16 bits
    // because a 16-bit one would wrap to 0 and never reach the limit.
    for (uint32_t peek = 0; peek < 0x10000; ++peek) {
      // The linear scan serves as the standard: it gives the index of the first entry that
      // matches, or a negative number, which the derived tables express as kNoMatch.
      const int expected = g4::firstMatch(c.codes, c.count, peek);
      const g4::Lookup found = c.find(slots, peek);
      if (expected < 0) {
        ASSERT_EQ(found.index, g4::kNoMatch) << std::hex << peek;
      } else {
        ASSERT_EQ(found.index, expected) << std::hex << peek;
        ASSERT_EQ(found.bits, c.codes[expected].bits);
        ASSERT_EQ(found.value, c.codes[expected].value);
      }
    }
  }
}

TEST(Group4Tables, EntriesAreConsistentAndPrefixFree) {
  const struct {
    const G4CodeEntry *codes;
    int count;
  } tables[] = {{gp4_white, G4_COLOUR_CODES}, {gp4_black, G4_COLOUR_CODES}, {two_D, G4_MODE_CODES}};
  for (const auto &t : tables) {
    for (int i = 0; i < t.count; ++i) {
      const G4CodeEntry &e = t.codes[i];
      // The length limits are asserted before the mask is computed, which keeps the shift below
      // between 3 and 15.
      ASSERT_GE(e.bits, 1);
      ASSERT_LE(e.bits, 13);
      // A 3-bit code shifts 0xFFFF left by 13, and the cast keeps the low 16 bits, 0xE000.
      EXPECT_EQ(e.mask, static_cast<uint16_t>(0xFFFF << (16 - e.bits)));
      // Bits below the code's length must be clear, or a masked comparison with the peeked bits
      // could never succeed.
      EXPECT_EQ(e.code & ~e.mask, 0);
      for (int j = 0; j < t.count; ++j) {
        if (i == j) continue;
        const G4CodeEntry &f = t.codes[j];
        // No code is a prefix of another: the scan's first match is the only one.
        if (f.bits >= e.bits) {
          EXPECT_NE(f.code & e.mask, e.code) << i << " " << j;
        }
      }
    }
  }
  // The sequences below rely on these positions: entries 0 to 63 are the terminating codes in
  // order of run length, and the make-up codes follow in steps of 64, ending with 64 * 40 = 2560
  // at index 103.
  for (int i = 0; i < 64; ++i) EXPECT_EQ(gp4_white[i].value, i);
  for (int i = 0; i < 40; ++i) EXPECT_EQ(gp4_black[64 + i].value, 64 * (i + 1));
  // The long make-up codes, 1792 (64 * 28) to 2560, are the same for both colours.
  for (int i = 91; i < 104; ++i) {
    EXPECT_EQ(gp4_white[i].code, gp4_black[i].code);
    EXPECT_EQ(gp4_white[i].bits, gp4_black[i].bits);
  }
  EXPECT_EQ(codeOf(gp4_white[104]), "000000000001");
  EXPECT_EQ(codeOf(gp4_black[104]), "000000000001");
  // A value of 0 lets the end-of-line entry be added to a run without changing it.
  EXPECT_EQ(gp4_white[104].value, 0);
}

// The mode steps repeat the first level of the mode codes and say, for pass
// and vertical codes only, where a0 moves from and whether the colour
// changes there.
TEST(Group4Tables, ModeStepsFollowTheFirstLevelOfTheModeCodes) {
  const g4::Lookup *slots = g4::lookupTable();
  const g4::ModeStep *steps = g4::modeStepTable();
  ASSERT_NE(steps, nullptr);
  for (uint32_t slot = 0; slot < (1u << g4::kModeFirst); ++slot) {
    const g4::Lookup code = slots[g4::kModeAt + slot];
    const g4::ModeStep &step = steps[slot];
    EXPECT_EQ(step.value, code.value);
    EXPECT_EQ(step.bits, code.bits);
    EXPECT_EQ(step.index, code.index);
    const bool pass = code.index == 0, vertical = code.index >= 2 && code.index <= 8;
    EXPECT_EQ(step.step, pass || vertical ? 1 : 0) << slot;
    EXPECT_EQ(step.fromB2, pass ? 2 : 0) << slot;
    EXPECT_EQ(step.listStep, vertical ? 2 : 0) << slot;
    EXPECT_EQ(step.mark, vertical ? 0x80 : 0) << slot;
    if (pass) EXPECT_EQ(step.value, 0);
  }
}

// Every pattern after a horizontal-mode code: the pair entry holds the two
// terminating codes that a scan finds one after the other, exactly when both
// lie within the pattern; whatever follows the pattern does not matter.
TEST(Group4Tables, RunPairsAreTheTwoScansWhenBothCodesFit) {
  const g4::RunPair *pairs = g4::runPairTable();
  ASSERT_NE(pairs, nullptr);
  const int spare = 16 - g4::kPairBits;
  int found = 0;
  for (const bool black : {false, true}) {
    const G4CodeEntry *firstCodes = black ? gp4_black : gp4_white;
    const G4CodeEntry *secondCodes = black ? gp4_white : gp4_black;
    for (uint32_t pattern = 0; pattern < (1u << g4::kPairBits); ++pattern) {
      for (const uint32_t below : {0u, (1u << spare) - 1, 0x15u & ((1u << spare) - 1)}) {
        const uint32_t peek = pattern << spare | below;
        const g4::RunPair pair = g4::findPair(pairs, peek, black);
        const int first = g4::firstMatch(firstCodes, G4_COLOUR_CODES, peek);
        const int firstBits = first >= 0 ? firstCodes[first].bits : 0;
        const int second =
            first >= 0 ? g4::firstMatch(secondCodes, G4_COLOUR_CODES, (peek << firstBits) & 0xFFFFu) : -1;
        const bool fits = first >= 0 && first <= 63 && second >= 0 && second <= 63 &&
                          firstBits + secondCodes[second].bits <= g4::kPairBits;
        ASSERT_EQ(pair.bits != 0, fits) << black << " " << std::hex << peek;
        if (!fits) continue;
        ++found;
        EXPECT_EQ(pair.first, firstCodes[first].value);
        EXPECT_EQ(pair.firstBits, firstBits);
        EXPECT_EQ(pair.second, secondCodes[second].value);
        EXPECT_EQ(pair.bits, firstBits + secondCodes[second].bits);
      }
    }
  }
  EXPECT_GT(found, 0);
}

TEST(Group4Tables, FillOrderTableReversesEachByte) {
  for (int i = 0; i < 256; ++i) {
    int reversed = 0;
    for (int bit = 0; bit < 8; ++bit)
      if (i & (1 << bit)) reversed |= 0x80 >> bit;
    // For example, 0x13 (00010011) must give 0xC8 (11001000).
    EXPECT_EQ(FillOrderTable[i], reversed) << i;
  }
}

// ---- Changing elements -----------------------------------------------------

TEST(Group4ChangingElement, FindsB1AndB2LikeTheReference) {
  // The fixed seed makes a failing trial come back on the next run.
  std::mt19937 random(7);
  for (int trial = 0; trial < 3000; ++trial) {
    const int width = 1 + static_cast<int>(random() % 200);
    // One byte more than the row needs is allocated, to hold the guard value set below.
    const int r = (width + 7) / 8;
    std::vector<uint8_t> line(r + 1, 0);
    const int density = static_cast<int>(random() % 4);
    for (int p = 0; p < width; ++p) {
      // Four kinds of row: even noise, mostly white, mostly black, and stripes 13 pixels wide
      // whose edges drift across the byte boundaries.
      const bool black = density == 0 ? random() % 2 : density == 1 ? random() % 16 == 0
                                                    : density == 2 ? random() % 16 != 0
                                                                   : (p / 13) % 2;
      if (black) line[p / 8] |= static_cast<uint8_t>(0x80 >> (p % 8));
    }
    // The guard byte alternates black and white, so a search that ran past a row of whole bytes
    // would meet a change there instead of answering with the width.
    line[r] = 0xAA;
    // The position may equal the width, the case where nothing is left to search.
    const int position = static_cast<int>(random() % (width + 1));
    for (int colour = 0; colour < 2; ++colour) {
      const int expected = reference::findChanging(line, position, colour, width);
      // The engine takes the colour as a whole byte, 0x00 or 0xFF, where the reference takes 0 or
      // 1.
      ASSERT_EQ(FindChangingElement(line.data(), static_cast<uint16_t>(position),
                                    colour ? 0xFF : 0x00, static_cast<uint16_t>(width)),
                expected)
          << width << " " << position << " " << colour;
    }
  }
}

// ---- Hand-made code sequences -----------------------------------------------

TEST(Group4Decoder, V0AtTheStartOfTheFirstRowMakesItWhite) {
  // The first row is coded against an all-white line, so b1 lies at the row's end, 16, and this
  // single code fills both bytes.
  const auto out = harness::fast(bits(V0), 16, 1);
  EXPECT_EQ(out.result, 0);
  ASSERT_EQ(out.strips.size(), 1u);
  EXPECT_EQ(out.strips[0].bytes, (std::vector<uint8_t>{0, 0}));
  EXPECT_EQ(out.strips[0].rows, 1);
}

TEST(Group4Decoder, RunOfZeroAtTheRowStartMakesTheColourBlack) {
  // Row 1: horizontal white 0, black 3, then V0: 11100000. Row 2 below it:
  // V0 gives a white run of 0 at a0 = 0, then V0 black 3 and V0 white 5.
  const auto out = harness::fast(bits(H + W(0) + B(3) + V0 + V0 + V0 + V0), 8, 2);
  EXPECT_EQ(out.result, 0);
  ASSERT_EQ(out.strips.size(), 1u);
  EXPECT_EQ(out.strips[0].bytes, (std::vector<uint8_t>{0xE0, 0xE0}));
}

TEST(Group4Decoder, MakeUpAndTerminatingCodesAddUpInHorizontalMode) {
  // White 64 + 5, black 3, then V0 to the end of the 80-pixel row. An
  // end-of-line code inside horizontal mode adds nothing.
  std::vector<uint8_t> expected(10, 0);
  expected[8] = 0x07;  // pixels 69, 70, 71
  for (const std::string &sequence :
       {H + W(64) + W(5) + B(3) + V0, H + W(64) + W(104) + W(5) + B(3) + V0,
        H + W(104) + W(64) + W(104) + W(5) + B(104) + B(3) + V0}) {
    SCOPED_TRACE(sequence);
    const auto out = harness::fast(bits(sequence), 80, 1);
    EXPECT_EQ(out.result, 0);
    ASSERT_EQ(out.strips.size(), 1u);
    EXPECT_EQ(out.strips[0].bytes, expected);
  }
  // A black run of 2560 + 1728 + 64 + 2 = 4354 pixels made of three make-up codes.
  const auto out = harness::fast(bits(H + W(0) + B(103) + B(90) + B(64) + B(2) + V0), 4360, 1);
  EXPECT_EQ(out.result, 0);
  ASSERT_EQ(out.strips.size(), 1u);
  const std::vector<uint8_t> &row = out.strips[0].bytes;
  // Entries 103, 90, 64 and 2 stand for 2560, 1728, 64 and 2. As 4354 = 544 * 8 + 2, the black run
  // ends two pixels into the last byte, and the final V0 leaves the other six white.
  for (int p = 0; p < 4360; ++p) ASSERT_EQ((row[p / 8] >> (7 - p % 8)) & 1, p < 4354 ? 1 : 0) << p;
}

TEST(Group4Decoder, OneEndOfLineIsPassedOverTwoEndTheBlock) {
  auto out = harness::fast(bits(V0 + EOL + V0), 8, 2);
  EXPECT_EQ(out.result, 0);
  ASSERT_EQ(out.strips.size(), 1u);
  EXPECT_EQ(out.strips[0].rows, 2);

  // End of block after row 1 of 3: the image is cut short. The row of the
  // strip in progress is handed on, then 21 is reported as data that ended.
  harness::Options options;
  options.rowsPerStrip = 2;
  out = harness::fast(bits(V0 + EOL + EOL + V0 + V0), 8, 3, options);
  EXPECT_EQ(out.result, 21);
  ASSERT_EQ(out.strips.size(), 1u);
  EXPECT_EQ(out.strips[0].rows, 1);
  EXPECT_EQ(out.reports, (std::vector<int32_t>{21}));
  EXPECT_EQ(out.words, (std::vector<reference::Words>{{1, 3, 1}}));
  EXPECT_EQ(out.progress.size(), 1u);
}

// A row of 16 pixels, 4 white, 8 black, 4 white; then the same row again.
const std::string kRow16 = H + W(4) + B(8) + V0;
const std::string kSameRow = V0 + V0 + V0;
std::string rows16(int count) {
  std::string sequence = kRow16;
  for (int i = 1; i < count; ++i) sequence += kSameRow;
  return sequence;
}

// Every whole row decoded before the data ends or turns bad reaches the
// writer, the strip in progress included, and the report says how far the
// image got and whether the data ran out.
TEST(Group4Decoder, RowsBeforeAnEarlyEndOrDamageAreHandedOn) {
  struct Case {
    const char *what;
    std::string sequence;
    int lines, rowsPerStrip;
    std::vector<int> strips;
    reference::Words words;
  } cases[] = {
      {"2 of 6 rows, then end of block", rows16(2) + EOL + EOL, 6, 6, {2}, {2, 6, 1}},
      {"2 of 6 rows, then the data ends", rows16(2), 6, 6, {2}, {2, 6, 1}},
      {"ten rows, then no code in row 11", rows16(10) + "0000001111" + rows16(3), 20, 20, {10}, {10, 20, 0}},
      {"ten rows, a run past the row in row 11", rows16(10) + H + W(20) + rows16(3), 20, 20, {10}, {10, 20, 0}},
      {"strips of 4, damage half way through row 11", rows16(10) + V0 + "0000001111", 20, 4,
       {4, 4, 2}, {10, 20, 0}},
      {"strips of 4, cut inside row 11", rows16(10) + V0, 20, 4, {4, 4, 2}, {10, 20, 1}},
      {"strips of 5, end of block after row 10", rows16(10) + EOL + EOL, 20, 5, {5, 5}, {10, 20, 1}},
      {"the first code is bad", "0000001111" + rows16(2), 6, 6, {}, {0, 6, 0}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    harness::Options options;
    options.rowsPerStrip = c.rowsPerStrip;
    const auto out = harness::fast(bits(c.sequence), 16, c.lines, options);
    EXPECT_EQ(out.result, 21);
    std::vector<int> strips;
    std::vector<uint8_t> pixels;
    for (const auto &strip : out.strips) {
      strips.push_back(strip.rows);
      pixels.insert(pixels.end(), strip.bytes.begin(), strip.bytes.end());
    }
    EXPECT_EQ(strips, c.strips);
    for (size_t i = 0; i < pixels.size(); i += 2) {
      ASSERT_EQ(pixels[i], 0x0F) << i;
      ASSERT_EQ(pixels[i + 1], 0xF0) << i;
    }
    EXPECT_EQ(out.reports, (std::vector<int32_t>{21}));
    EXPECT_EQ(out.words, (std::vector<reference::Words>{c.words}));
    expectSame(out, harness::slow(bits(c.sequence), 16, c.lines, options));
  }
}

TEST(Group4Decoder, StripsOfThreeRowsOverSevenLines) {
  std::string sequence;
  for (int i = 0; i < 7; ++i) sequence += V0;
  harness::Options options;
  options.rowsPerStrip = 3;
  const auto out = harness::fast(bits(sequence), 20, 7, options);
  EXPECT_EQ(out.result, 0);
  ASSERT_EQ(out.strips.size(), 3u);
  EXPECT_EQ(out.strips[0].rows, 3);
  EXPECT_EQ(out.strips[1].rows, 3);
  EXPECT_EQ(out.strips[2].rows, 1);
  // Progress comes after each row, not each strip, and is cut to a whole number: row 2 of 7 is
  // 28.57, given as 28.
  EXPECT_EQ(out.progress, (std::vector<int32_t>{14, 28, 42, 57, 71, 85, 100}));
}

TEST(Group4Decoder, FillOrderTwoReversesEachDataByte) {
  // 0x80 is V0 in fill order 1; reversed it is 0x01, whose leading seven
  // zero bits match no code.
  const std::vector<uint8_t> data{0x80, 0xFF, 0xFF};
  EXPECT_EQ(harness::fast(data, 8, 1).result, 0);
  harness::Options reversed;
  reversed.fillOrder = 2;
  const auto out = harness::fast(data, 8, 1, reversed);
  EXPECT_EQ(out.result, 21);
  EXPECT_EQ(out.reports, (std::vector<int32_t>{21}));

  // A whole sequence with its bytes reversed decodes the same in fill order 2.
  std::vector<uint8_t> sequence = bits(H + W(0) + B(3) + V0 + V0 + V0 + V0);
  // Reversing a byte twice restores it, so fill order 2 undoes this step exactly.
  for (uint8_t &byte : sequence) byte = FillOrderTable[byte];
  const auto same = harness::fast(sequence, 8, 2, reversed);
  EXPECT_EQ(same.result, 0);
  ASSERT_EQ(same.strips.size(), 1u);
  EXPECT_EQ(same.strips[0].bytes, (std::vector<uint8_t>{0xE0, 0xE0}));
}

TEST(Group4Decoder, EscapeAfterRowFiveOfTenStopsBeforeItsStripIsHandedOn) {
  std::string sequence;
  for (int i = 0; i < 10; ++i) sequence += V0;
  harness::Options options;
  options.rowsPerStrip = 3;
  options.stopAfterRow = 5;
  const auto out = harness::fast(bits(sequence), 12, 10, options);
  EXPECT_EQ(out.result, 61);
  // An escape gives its own result, 61, without passing through the error report that damaged data
  // causes.
  EXPECT_TRUE(out.reports.empty());
  ASSERT_EQ(out.strips.size(), 1u);
  EXPECT_EQ(out.strips[0].rows, 3);
  // Row 5 still reports its 50 percent, while rows 4 and 5 stay in the unfinished second strip.
  EXPECT_EQ(out.progress, (std::vector<int32_t>{10, 20, 30, 40, 50}));
}

TEST(Group4Decoder, ProgressIsScaledIntoTheSpanFromTheBase) {
  harness::Options options;
  options.base = 40;
  options.span = 50;
  const auto out = harness::fast(bits(V0 + V0 + V0 + V0), 8, 4, options);
  // Each value is 40 + 50 * row / 4 with the fraction dropped: 12.5 gives 52 and 37.5 gives 77.
  EXPECT_EQ(out.progress, (std::vector<int32_t>{52, 65, 77, 90}));
}

// Every row's progress, for line counts around and far from 100 and spans
// that do and do not divide evenly (the last one wraps 32 bits, as the
// formula does), the same as the step-by-step decoder's.
TEST(Group4Decoder, ProgressAfterEveryRowIsTheStepByStepDecodersForAnyLineCount) {
  const struct {
    int32_t base, span;
  } scales[] = {{0, 100}, {40, 50}, {3, 7}, {0, 2000000000}};
  for (const int lines : {1, 2, 3, 7, 99, 100, 101, 250, 1000, 4099, 65535}) {
    std::string sequence;
    for (int i = 0; i < lines; ++i) sequence += V0;
    for (const auto &scale : scales) {
      SCOPED_TRACE(std::to_string(lines) + " lines, base " + std::to_string(scale.base) + ", span " +
                   std::to_string(scale.span));
      harness::Options options;
      options.base = scale.base;
      options.span = scale.span;
      const auto out = harness::fast(bits(sequence), 8, lines, options);
      ASSERT_EQ(out.progress.size(), static_cast<size_t>(lines));
      expectSame(out, harness::slow(bits(sequence), 8, lines, options));
    }
  }
}

// Below a white row (or at the top), rows that open with V0 are white and
// are taken without being built. Whatever comes around them, the host sees
// what the step-by-step decoder gives.
TEST(Group4Decoder, WhiteRowsBelowWhiteRowsDecodeAsTheStepByStepDecoder) {
  const auto repeat = [](const std::string &code, int count) {
    std::string sequence;
    for (int i = 0; i < count; ++i) sequence += code;
    return sequence;
  };
  // Below the row 0F F0 of rows16: white to b2 = 12, then V0 to the end.
  const std::string whiteBelowRow16 = PASS + V0;
  struct Case {
    const char *what;
    std::string sequence;
    int width, lines, rowsPerStrip;
    int32_t result;
    int stopAfterRow = -1;
    int fillOrder = 1;
    size_t chunk = 7;
  } cases[] = {
      {"white rows at the top, in strips of 3", repeat(V0, 7), 16, 7, 3, 0},
      {"white rows, then a black row and its copies", repeat(V0, 3) + rows16(3), 16, 6, 4, 0},
      {"white rows below a black row", rows16(2) + whiteBelowRow16 + repeat(V0, 4), 16, 7, 2, 0},
      {"black rows between white rows", repeat(V0, 2) + rows16(2) + whiteBelowRow16 + V0 + rows16(1),
       16, 7, 3, 0},
      {"an end-of-line code among white rows", V0 + V0 + EOL + V0 + V0, 16, 4, 3, 0},
      {"two end-of-line codes among white rows end the block", repeat(V0, 3) + EOL + EOL + V0, 16, 6, 4,
       21},
      {"the data ends among white rows", repeat(V0, 5), 13, 9, 4, 21},
      {"no code after white rows", repeat(V0, 4) + "0000001111", 16, 8, 3, 21},
      {"a run past the row after white rows", repeat(V0, 2) + H + W(20), 16, 4, 4, 21},
      {"the host stops among white rows", repeat(V0, 9), 16, 9, 4, 61, 6},
      {"white rows of no pixels", repeat(V0, 5), 0, 5, 2, 0},
      {"white rows of one pixel", repeat(V0, 5), 1, 5, 2, 0},
      {"white rows of 5003 pixels", repeat(V0, 4), 5003, 4, 3, 0},
      {"white and black rows in fill order 2, a byte per refill",
       repeat(V0, 20) + rows16(2) + whiteBelowRow16 + repeat(V0, 3), 16, 26, 5, 0, -1, 2, 1},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<uint8_t> data = bits(c.sequence);
    if (c.fillOrder == 2)
      for (uint8_t &byte : data) byte = FillOrderTable[byte];
    harness::Options options;
    options.rowsPerStrip = c.rowsPerStrip;
    options.stopAfterRow = c.stopAfterRow;
    options.fillOrder = c.fillOrder;
    options.chunk = c.chunk;
    const auto out = harness::fast(data, c.width, c.lines, options);
    EXPECT_EQ(out.result, c.result);
    expectSame(out, harness::slow(data, c.width, c.lines, options));
  }
}

TEST(Group4Decoder, NoLinesMeansNothingIsReadOrWritten) {
  const auto out = harness::fast(bits(V0), 8, 0);
  EXPECT_EQ(out.result, 0);
  EXPECT_TRUE(out.strips.empty());
  EXPECT_EQ(out.reads, 0);
}

TEST(Group4Decoder, PassCodeKeepsTheColour) {
  // Row 1: 00111100 (H W2 B4, V0). Row 2 with a pass code: b1 = 2, b2 = 6, so
  // white to 6; then V0 finds b1 = 8 and makes the rest white too... a V-code
  // after the pass keeps white as the colour: VL2 gives white 6, black 2.
  const auto out = harness::fast(bits(H + W(2) + B(4) + V0 + PASS + VL(2) + V0), 8, 2);
  EXPECT_EQ(out.result, 0);
  ASSERT_EQ(out.strips.size(), 1u);
  // After the pass code a0 is 6 and b1 is 8, so VL2 ends the white run at 6 and V0 carries black
  // on to 8, which is 00000011.
  EXPECT_EQ(out.strips[0].bytes, (std::vector<uint8_t>{0x3C, 0x03}));
}

// ---- Damaged data ---------------------------------------------------------

TEST(Group4Decoder, CorruptDataIsReportedAs21) {
  // ended: the third word of the report, 1 when the data ran out there.
  struct Case {
    const char *what;
    std::string sequence;
    int width, lines;
    intptr_t rows, ended;
  } cases[] = {
      {"truncated after the first row", V0, 100, 5, 1, 1},
      {"no data at all", "", 8, 1, 0, 1},
      {"extension code", "0000001111", 8, 1, 0, 0},
      {"horizontal run past the row", H + W(10), 8, 1, 0, 0},
      {"make-up past the row", H + W(64), 8, 1, 0, 0},
      {"second horizontal run past the row", H + W(8) + B(1), 8, 1, 0, 0},
      {"VR1 at the end of the row", VR(1), 8, 1, 0, 0},
      {"VR3 past the row", H + W(6) + B(0) + VR(3), 8, 1, 0, 0},
      {"VL1 before a0", H + W(0) + B(8) + VL(1), 8, 2, 1, 0},
      {"VL3 back to a0 mid-row, then only padding", H + W(4) + B(1) + VL(3), 8, 1, 0, 1},
      {"a code cut at the end of the data", V0 + "01", 8, 2, 1, 1},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    const auto out = harness::fast(bits(c.sequence), c.width, c.lines);
    EXPECT_EQ(out.result, 21);
    EXPECT_EQ(out.reports, (std::vector<int32_t>{21}));
    EXPECT_EQ(out.words, (std::vector<reference::Words>{{c.rows, c.lines, c.ended}}));
    const auto slow = harness::slow(bits(c.sequence), c.width, c.lines);
    EXPECT_EQ(slow.result, 21);
    EXPECT_EQ(out.reads, slow.reads);
  }
}


TEST(Group4Decoder, RandomBitsDecodeExactlyAsTheStepByStepDecoder) {
  std::mt19937 random(2024);
  for (int trial = 0; trial < 3000; ++trial) {
    SCOPED_TRACE(trial);
    // Width 0 is among the values tried, as is empty data below.
    const int width = static_cast<int>(random() % 97);
    const int lines = 1 + static_cast<int>(random() % 40);
    std::vector<uint8_t> data(random() % 400);
    // Mostly the short vertical codes, so that many rows complete.
    const int bias = static_cast<int>(random() % 3);
    for (uint8_t &byte : data) {
      byte = static_cast<uint8_t>(random());
      // Two more random values are merged in, which sets each bit with a chance of 7 in 8. Since
      // V0 is a single 1 bit, such data is rich in it.
      if (bias == 1) byte |= static_cast<uint8_t>(random() | random());
      if (bias == 2) byte |= 0x92;
    }
    harness::Options options;
    options.rowsPerStrip = 1 + static_cast<int>(random() % 5);
    options.chunk = 1 + random() % 9;
    options.fillOrder = 1 + static_cast<int>(random() % 2);
    expectSame(harness::fast(data, width, lines, options), harness::slow(data, width, lines, options));
  }
}

}  // namespace
