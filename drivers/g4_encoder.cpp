#include "g4_encoder.h"

#include <algorithm>
#include <cstring>

namespace cgidrv {
namespace {

// A code, right-aligned in `bits`.
struct Code {
  uint16_t bits;
  uint8_t length;
};

// Builds a code from its bits written as a string of '0' and '1'.
constexpr Code code(const char *text) {
  Code c{0, 0};
  for (; text[c.length] != '\0'; ++c.length) c.bits = static_cast<uint16_t>(c.bits << 1 | (text[c.length] == '1'));
  return c;
}

// The run-length codes of T.4 (tables 2 and 3): terminating codes of runs
// 0 to 63, then make-up codes of 64 to 1728 in steps of 64, for white and
// black; the extended make-up codes 1792 to 2560 are common to both.
constexpr Code kTerminating[2][64] = {
    {code("00110101"), code("000111"), code("0111"), code("1000"), code("1011"), code("1100"),
     code("1110"), code("1111"), code("10011"), code("10100"), code("00111"), code("01000"),
     code("001000"), code("000011"), code("110100"), code("110101"), code("101010"), code("101011"),
     code("0100111"), code("0001100"), code("0001000"), code("0010111"), code("0000011"), code("0000100"),
     code("0101000"), code("0101011"), code("0010011"), code("0100100"), code("0011000"), code("00000010"),
     code("00000011"), code("00011010"), code("00011011"), code("00010010"), code("00010011"),
     code("00010100"), code("00010101"), code("00010110"), code("00010111"), code("00101000"),
     code("00101001"), code("00101010"), code("00101011"), code("00101100"), code("00101101"),
     code("00000100"), code("00000101"), code("00001010"), code("00001011"), code("01010010"),
     code("01010011"), code("01010100"), code("01010101"), code("00100100"), code("00100101"),
     code("01011000"), code("01011001"), code("01011010"), code("01011011"), code("01001010"),
     code("01001011"), code("00110010"), code("00110011"), code("00110100")},
    {code("0000110111"), code("010"), code("11"), code("10"), code("011"), code("0011"), code("0010"),
     code("00011"), code("000101"), code("000100"), code("0000100"), code("0000101"), code("0000111"),
     code("00000100"), code("00000111"), code("000011000"), code("0000010111"), code("0000011000"),
     code("0000001000"), code("00001100111"), code("00001101000"), code("00001101100"),
     code("00000110111"), code("00000101000"), code("00000010111"), code("00000011000"),
     code("000011001010"), code("000011001011"), code("000011001100"), code("000011001101"),
     code("000001101000"), code("000001101001"), code("000001101010"), code("000001101011"),
     code("000011010010"), code("000011010011"), code("000011010100"), code("000011010101"),
     code("000011010110"), code("000011010111"), code("000001101100"), code("000001101101"),
     code("000011011010"), code("000011011011"), code("000001010100"), code("000001010101"),
     code("000001010110"), code("000001010111"), code("000001100100"), code("000001100101"),
     code("000001010010"), code("000001010011"), code("000000100100"), code("000000110111"),
     code("000000111000"), code("000000100111"), code("000000101000"), code("000001011000"),
     code("000001011001"), code("000000101011"), code("000000101100"), code("000001011010"),
     code("000001100110"), code("000001100111")},
};

// Make-up codes by run / 64: entries 1 to 27 of each colour (64 to 1728),
// then the common extended codes 28 to 40 (1792 to 2560); entry 0 is unused.
constexpr Code kMakeUp[2][41] = {
    {code(""), code("11011"), code("10010"), code("010111"), code("0110111"), code("00110110"),
     code("00110111"), code("01100100"), code("01100101"), code("01101000"), code("01100111"),
     code("011001100"), code("011001101"), code("011010010"), code("011010011"), code("011010100"),
     code("011010101"), code("011010110"), code("011010111"), code("011011000"), code("011011001"),
     code("011011010"), code("011011011"), code("010011000"), code("010011001"), code("010011010"),
     code("011000"), code("010011011"), code("00000001000"), code("00000001100"), code("00000001101"),
     code("000000010010"), code("000000010011"), code("000000010100"), code("000000010101"),
     code("000000010110"), code("000000010111"), code("000000011100"), code("000000011101"),
     code("000000011110"), code("000000011111")},
    {code(""), code("0000001111"), code("000011001000"), code("000011001001"), code("000001011011"),
     code("000000110011"), code("000000110100"), code("000000110101"), code("0000001101100"),
     code("0000001101101"), code("0000001001010"), code("0000001001011"), code("0000001001100"),
     code("0000001001101"), code("0000001110010"), code("0000001110011"), code("0000001110100"),
     code("0000001110101"), code("0000001110110"), code("0000001110111"), code("0000001010010"),
     code("0000001010011"), code("0000001010100"), code("0000001010101"), code("0000001011010"),
     code("0000001011011"), code("0000001100100"), code("0000001100101"), code("00000001000"),
     code("00000001100"), code("00000001101"), code("000000010010"), code("000000010011"),
     code("000000010100"), code("000000010101"), code("000000010110"), code("000000010111"),
     code("000000011100"), code("000000011101"), code("000000011110"), code("000000011111")},
};
constexpr int32_t kLongestMakeUp = 2560;

// The mode codes (T.4 table 4): vertical by a1 - b1 from -3 to 3.
constexpr Code kVertical[7] = {code("0000010"), code("000010"), code("010"), code("1"),
                               code("011"), code("000011"), code("0000011")};
constexpr Code kPass = code("0001"), kHorizontal = code("001"), kEndOfLine = code("000000000001");

// Room a coded row can take: no mode codes more than 7 bits for each pixel
// it moves a0 on (vertical by 3 moves it at least one pixel), the first
// step of a row at most 23 bits.
size_t worstRowBytes(int32_t width) { return static_cast<size_t>(width) + 64; }

// Changing elements a list ends with: enough that every look past the last
// real one (a2 after a1, b2 after b1 after the parity step) finds the width.
constexpr size_t kSentinels = 3;

inline uint64_t loadBigEndian(const uint64_t &word) { return __builtin_bswap64(word); }

// A run of one colour: make-up codes of 2560 while more than the longest
// make-up and terminating code can hold, a make-up code for the multiple of
// 64, then the terminating code of the rest.
inline void putRun(BitCursor &bits, unsigned colour, int32_t run) {
  while (run >= kLongestMakeUp + 64) {
    bits.put(kMakeUp[colour][40].bits, kMakeUp[colour][40].length);
    run -= kLongestMakeUp;
  }
  if (run >= 64) {
    const Code &makeUp = kMakeUp[colour][run >> 6];
    bits.put(makeUp.bits, makeUp.length);
    run &= 63;
  }
  bits.put(kTerminating[colour][run].bits, kTerminating[colour][run].length);
}

}  // namespace

G4Encoder::G4Encoder(int32_t width)
    : width_(width),
      words_((static_cast<size_t>(width) + 63) / 64),
      row_(words_, 0),
      coding_(static_cast<size_t>(width) + kSentinels, width),
      reference_(static_cast<size_t>(width) + kSentinels, width) {}

// Lists the row's changing elements in order, the imaginary pixel before
// the first one white, then the sentinels. A pixel differs from the one
// before it where the word XOR itself shifted by one pixel has a 1 bit.
void G4Encoder::findChanges(const uint8_t *bits, std::vector<int32_t> &changes) {
  // Locals: the stores into the list could otherwise change any member.
  const int32_t width = width_;
  const size_t words = words_;
  const uint64_t *row = row_.data();
  std::memcpy(row_.data(), bits, (static_cast<size_t>(width) + 7) / 8);
  const unsigned tail = static_cast<unsigned>(width % 64);
  int32_t *list = changes.data();
  size_t count = 0;
  uint64_t carry = 0;  // the previous word's last pixel, in the top bit
  for (size_t w = 0; w < words; ++w) {
    uint64_t word = loadBigEndian(row[w]);
    if (w + 1 == words && tail != 0) word &= ~uint64_t{0} << (64 - tail);
    uint64_t differs = word ^ (word >> 1 | carry);
    carry = word << 63;
    const int32_t base = static_cast<int32_t>(w * 64);
    while (differs != 0) {
      const int skip = __builtin_clzll(differs);
      list[count++] = base + skip;
      differs ^= uint64_t{1} << (63 - skip);
    }
  }
  // A black last pixel shows as a change at the width, the edge of the row.
  if (count > 0 && list[count - 1] == width) --count;
  std::fill(list + count, list + count + kSentinels, width);
}

// The coding rules, a0 starting on an imaginary white pixel before the
// row: b1 is the first change of the row above right of a0 to the colour
// opposite a0's (changes at even places in a list are to black), b2 the one
// after it; a1 and a2 the next two changes of the row itself.
void G4Encoder::codeChanges() {
  out_.reserve(worstRowBytes(width_));
  BitCursor bits = out_.cursor();
  const int32_t width = width_;  // a local: the stores through `bits` could change a member
  const int32_t *a = coding_.data(), *b = reference_.data();
  int32_t a0 = -1;
  unsigned colour = 0;  // of a0: 0 white, 1 black
  size_t i = 0, j = 0;  // a[i] is a1; b[j] the first change right of a0
  for (;;) {
    while (b[j] <= a0) ++j;
    const size_t k = j + ((j ^ colour) & 1);
    const int32_t b1 = b[k], b2 = b[k + 1], a1 = a[i];
    if (b2 < a1) {
      bits.put(kPass.bits, kPass.length);
      a0 = b2;
    } else if (a1 - b1 <= 3 && b1 - a1 <= 3) {
      const Code &v = kVertical[a1 - b1 + 3];
      bits.put(v.bits, v.length);
      a0 = a1;
      colour ^= 1;
      ++i;
    } else {
      const int32_t a2 = a[i + 1], first = a1 - std::max(a0, 0), second = a2 - a1;
      if (first < 64 && second < 64) {
        // Mode and both terminating codes at once: at most 27 bits.
        const Code &one = kTerminating[colour][first], &two = kTerminating[colour ^ 1][second];
        bits.put(uint32_t{kHorizontal.bits} << (one.length + two.length) | uint32_t{one.bits} << two.length | two.bits,
            kHorizontal.length + one.length + two.length);
      } else {
        bits.put(kHorizontal.bits, kHorizontal.length);
        putRun(bits, colour, first);
        putRun(bits, colour ^ 1, second);
      }
      a0 = a2;
      i += 2;
    }
    if (a0 >= width) break;
  }
  out_.update(bits);
}

void G4Encoder::codeRow(const uint8_t *bits) {
  findChanges(bits, coding_);
  codeChanges();
  coding_.swap(reference_);
}

void G4Encoder::putEndOfBlock(BitBuffer &bits) {
  bits.put(kEndOfLine.bits, kEndOfLine.length);
  bits.put(kEndOfLine.bits, kEndOfLine.length);
}

void G4Encoder::finish() {
  out_.reserve(8);
  putEndOfBlock(out_);
  out_.padToByte();
}

void G4Encoder::restart(const uint8_t *above) {
  out_.clear();
  if (above) findChanges(above, reference_);
  else std::fill(reference_.begin(), reference_.begin() + kSentinels, width_);
}

// Bits that follow whole bytes are copied; otherwise each 64-bit word of
// them is shifted in behind the pending bits, which stay as many.
void BitBuffer::append(const uint8_t *bytes, size_t count, unsigned tailBits, uint64_t tail) {
  reserve(count + 8);
  if (count == 0) {
    // Nothing but the tail (and `bytes` may be null).
  } else if (fill_ == 0) {
    std::memcpy(out_.data() + used_, bytes, count);
    used_ += count;
  } else {
    size_t at = 0;
    uint8_t *to = out_.data() + used_;
    for (; at + 8 <= count; at += 8, to += 8) {
      uint64_t word;
      std::memcpy(&word, bytes + at, 8);
      word = __builtin_bswap64(word);
      const uint64_t out = __builtin_bswap64(accumulator_ << (64 - fill_) | word >> fill_);
      std::memcpy(to, &out, 8);
      accumulator_ = word;  // its low fill_ bits are the pending ones
    }
    used_ = static_cast<size_t>(to - out_.data());
    BitCursor bits = cursor();
    for (; at < count; ++at) bits.put(bytes[at], 8);
    update(bits);
  }
  put(static_cast<uint32_t>(tail), tailBits);
}

void BitBuffer::padToByte() {
  while (fill_ >= 8) {
    fill_ -= 8;
    out_[used_++] = static_cast<uint8_t>(accumulator_ >> fill_);
  }
  if (fill_ > 0) out_[used_++] = static_cast<uint8_t>(accumulator_ << (8 - fill_));
  fill_ = 0;
}

}  // namespace cgidrv
