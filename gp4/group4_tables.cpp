// The Group 4 code tables: the one-dimensional run-length codes (ITU-T T.4
// Tables 2 and 3) and the two-dimensional mode codes (T.4 Table 4), each
// entry as value, length, left-aligned mask and left-aligned code.
#include <ibgp4/gp4.h>

namespace {

// Builds an entry from the code written as a string of '0' and '1'.
constexpr G4CodeEntry entry(int32_t value, const char *bits) {
  // Serves as both the index of the next character and the number of bits read so far. The
  // finished count becomes the entry's bit length, which the decoder passes to consume, so it must
  // equal the length of the code exactly.
  uint8_t length = 0;
  // Stays left-aligned with zeros below the code, because firstMatch compares it with the masked
  // peek for equality; a stray low bit would keep the entry from matching.
  uint16_t code = 0;
  while (bits[length] != '\0') {
    // The first character lands in bit 15, the next in bit 14 and so on, which limits a code to 16
    // characters. "0111" sets bits 14, 13 and 12 and gives 0x7000.
    code = static_cast<uint16_t>(code | ((bits[length] == '1' ? 1u : 0u) << (15 - length)));
    ++length;
  }
  // The cast drops what the shift moved above bit 15. For the four bits of "0111" the mask is
  // 0xF000, so a peek of 0x7ABC masks to 0x7000 and matches. A code needs at least one bit: an
  // empty one would get mask 0 and code 0 and match whatever comes next.
  const uint16_t mask = static_cast<uint16_t>(0xFFFFu << (16 - length));
  return G4CodeEntry{value, length, mask, code};
}

// Closes all three tables. In a run, horizontalRun consumes it, adds its value 0 and reads on.
// Between modes, decodeRows counts it, and two without another mode code between them end the
// block.
constexpr const char *kEndOfLine = "000000000001";

}  // namespace

extern "C" {

// The order matters: horizontalRun ends a run at index 63 or below, so the terminating codes must
// fill exactly those places. A white run of 200 is "010111" (192, index 66), which moves a0 and
// continues, then "10011" (8, index 8), which moves it again and stops. A run of exactly 64 still
// needs the code for 0 after its make-up code.
const G4CodeEntry gp4_white[G4_COLOUR_CODES] = {
    // Terminating codes, run lengths 0 to 63.
    entry(0, "00110101"), entry(1, "000111"), entry(2, "0111"), entry(3, "1000"),
    entry(4, "1011"), entry(5, "1100"), entry(6, "1110"), entry(7, "1111"),
    entry(8, "10011"), entry(9, "10100"), entry(10, "00111"), entry(11, "01000"),
    entry(12, "001000"), entry(13, "000011"), entry(14, "110100"), entry(15, "110101"),
    entry(16, "101010"), entry(17, "101011"), entry(18, "0100111"), entry(19, "0001100"),
    entry(20, "0001000"), entry(21, "0010111"), entry(22, "0000011"), entry(23, "0000100"),
    entry(24, "0101000"), entry(25, "0101011"), entry(26, "0010011"), entry(27, "0100100"),
    entry(28, "0011000"), entry(29, "00000010"), entry(30, "00000011"), entry(31, "00011010"),
    entry(32, "00011011"), entry(33, "00010010"), entry(34, "00010011"), entry(35, "00010100"),
    entry(36, "00010101"), entry(37, "00010110"), entry(38, "00010111"), entry(39, "00101000"),
    entry(40, "00101001"), entry(41, "00101010"), entry(42, "00101011"), entry(43, "00101100"),
    entry(44, "00101101"), entry(45, "00000100"), entry(46, "00000101"), entry(47, "00001010"),
    entry(48, "00001011"), entry(49, "01010010"), entry(50, "01010011"), entry(51, "01010100"),
    entry(52, "01010101"), entry(53, "00100100"), entry(54, "00100101"), entry(55, "01011000"),
    entry(56, "01011001"), entry(57, "01011010"), entry(58, "01011011"), entry(59, "01001010"),
    entry(60, "01001011"), entry(61, "00110010"), entry(62, "00110011"), entry(63, "00110100"),
    // Make-up codes, 64 to 1728.
    entry(64, "11011"), entry(128, "10010"), entry(192, "010111"), entry(256, "0110111"),
    entry(320, "00110110"), entry(384, "00110111"), entry(448, "01100100"),
    entry(512, "01100101"), entry(576, "01101000"), entry(640, "01100111"),
    entry(704, "011001100"), entry(768, "011001101"), entry(832, "011010010"),
    entry(896, "011010011"), entry(960, "011010100"), entry(1024, "011010101"),
    entry(1088, "011010110"), entry(1152, "011010111"), entry(1216, "011011000"),
    entry(1280, "011011001"), entry(1344, "011011010"), entry(1408, "011011011"),
    entry(1472, "010011000"), entry(1536, "010011001"), entry(1600, "010011010"),
    entry(1664, "011000"), entry(1728, "010011011"),
    // Extended make-up codes, 1792 to 2560, common to both colours.
    entry(1792, "00000001000"), entry(1856, "00000001100"), entry(1920, "00000001101"),
    entry(1984, "000000010010"), entry(2048, "000000010011"), entry(2112, "000000010100"),
    entry(2176, "000000010101"), entry(2240, "000000010110"), entry(2304, "000000010111"),
    entry(2368, "000000011100"), entry(2432, "000000011101"), entry(2496, "000000011110"),
    entry(2560, "000000011111"),
    entry(0, kEndOfLine),
};

// Must keep the order of gp4_white, since horizontalRun applies the same index test to both
// colours. The longest codes here have 13 bits, just what kColourFirst plus kColourSecond cover;
// derive aborts on a longer one. The code for 64, "0000001111", shares its first nine bits with
// that for 896, "0000001110010", so their common slot leads to a second-level block.
const G4CodeEntry gp4_black[G4_COLOUR_CODES] = {
    // Terminating codes, run lengths 0 to 63.
    entry(0, "0000110111"), entry(1, "010"), entry(2, "11"), entry(3, "10"),
    entry(4, "011"), entry(5, "0011"), entry(6, "0010"), entry(7, "00011"),
    entry(8, "000101"), entry(9, "000100"), entry(10, "0000100"), entry(11, "0000101"),
    entry(12, "0000111"), entry(13, "00000100"), entry(14, "00000111"),
    entry(15, "000011000"), entry(16, "0000010111"), entry(17, "0000011000"),
    entry(18, "0000001000"), entry(19, "00001100111"), entry(20, "00001101000"),
    entry(21, "00001101100"), entry(22, "00000110111"), entry(23, "00000101000"),
    entry(24, "00000010111"), entry(25, "00000011000"), entry(26, "000011001010"),
    entry(27, "000011001011"), entry(28, "000011001100"), entry(29, "000011001101"),
    entry(30, "000001101000"), entry(31, "000001101001"), entry(32, "000001101010"),
    entry(33, "000001101011"), entry(34, "000011010010"), entry(35, "000011010011"),
    entry(36, "000011010100"), entry(37, "000011010101"), entry(38, "000011010110"),
    entry(39, "000011010111"), entry(40, "000001101100"), entry(41, "000001101101"),
    entry(42, "000011011010"), entry(43, "000011011011"), entry(44, "000001010100"),
    entry(45, "000001010101"), entry(46, "000001010110"), entry(47, "000001010111"),
    entry(48, "000001100100"), entry(49, "000001100101"), entry(50, "000001010010"),
    entry(51, "000001010011"), entry(52, "000000100100"), entry(53, "000000110111"),
    entry(54, "000000111000"), entry(55, "000000100111"), entry(56, "000000101000"),
    entry(57, "000001011000"), entry(58, "000001011001"), entry(59, "000000101011"),
    entry(60, "000000101100"), entry(61, "000001011010"), entry(62, "000001100110"),
    entry(63, "000001100111"),
    // Make-up codes, 64 to 1728.
    entry(64, "0000001111"), entry(128, "000011001000"), entry(192, "000011001001"),
    entry(256, "000001011011"), entry(320, "000000110011"), entry(384, "000000110100"),
    entry(448, "000000110101"), entry(512, "0000001101100"), entry(576, "0000001101101"),
    entry(640, "0000001001010"), entry(704, "0000001001011"), entry(768, "0000001001100"),
    entry(832, "0000001001101"), entry(896, "0000001110010"), entry(960, "0000001110011"),
    entry(1024, "0000001110100"), entry(1088, "0000001110101"), entry(1152, "0000001110110"),
    entry(1216, "0000001110111"), entry(1280, "0000001010010"), entry(1344, "0000001010011"),
    entry(1408, "0000001010100"), entry(1472, "0000001010101"), entry(1536, "0000001011010"),
    entry(1600, "0000001011011"), entry(1664, "0000001100100"), entry(1728, "0000001100101"),
    // Extended make-up codes, 1792 to 2560, common to both colours.
    entry(1792, "00000001000"), entry(1856, "00000001100"), entry(1920, "00000001101"),
    entry(1984, "000000010010"), entry(2048, "000000010011"), entry(2112, "000000010100"),
    entry(2176, "000000010101"), entry(2240, "000000010110"), entry(2304, "000000010111"),
    entry(2368, "000000011100"), entry(2432, "000000011101"), entry(2496, "000000011110"),
    entry(2560, "000000011111"),
    entry(0, kEndOfLine),
};

// decodeRows branches on the index: 0 is pass, 1 horizontal, 2 to 8 vertical, and the last entry
// end of line, so reordering changes the decoding. The value counts for vertical codes alone, as
// an offset to b1: with b1 at 40, "000010" ends the run at 38.
const G4CodeEntry two_D[G4_MODE_CODES] = {
    entry(0, "0001"),     // pass
    entry(0, "001"),      // horizontal
    entry(0, "1"),        // vertical V0
    entry(1, "011"),      // VR1
    entry(2, "000011"),   // VR2
    entry(3, "0000011"),  // VR3
    entry(-1, "010"),     // VL1
    entry(-2, "000010"),  // VL2
    entry(-3, "0000010"), // VL3
    entry(0, kEndOfLine),
};

// Entry i is i with its eight bits in reverse order, used by takeBytes when fillOrder is not 1.
// Each macro level places one bit pair of the index, swapped, at the mirrored position, hence the
// order 0, 2, 1, 3. Index 53 (00110101) goes through R6(0), R4(12) and R2(44) to 44 + 128 = 172
// (10101100).
const uint8_t FillOrderTable[256] = {
#define R2(n) n, n + 2 * 64, n + 1 * 64, n + 3 * 64
#define R4(n) R2(n), R2(n + 2 * 16), R2(n + 1 * 16), R2(n + 3 * 16)
#define R6(n) R4(n), R4(n + 2 * 4), R4(n + 1 * 4), R4(n + 3 * 4)
    R6(0), R6(2), R6(1), R6(3)
#undef R6
#undef R4
#undef R2
};

}  // extern "C"
