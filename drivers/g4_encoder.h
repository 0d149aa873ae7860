// A Group 4 (ITU-T T.6) coder: one-bit rows in, coded bits out, in the
// modes the two-dimensional coding rules choose (pass, vertical within 3
// pixels, horizontal with run lengths), first bit in the top bit of a byte.
//
// A row is first turned into the list of its changing elements (the
// pixels whose colour differs from the one before them), found a 64-bit
// word at a time; the modes are then chosen by walking the lists of the row
// and of the row above it, and their codes go into a bit accumulator from
// tables. The coder holds two such lists and a copy of the row being
// coded; nothing grows with the height of the image.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace cgidrv {

// Codes put one at a time, the first bit in the top bit of a byte: whole
// 32-bit words go out to `at`, the bits of an incomplete word wait in the
// accumulator. A cursor lives in locals while a row is coded: stores through
// a byte pointer could change any member of an object, which would make
// every put load and store the state again.
struct BitCursor {
  uint8_t *at;
  uint64_t accumulator;  // the last `fill` bits put, right-aligned
  unsigned fill;         // below 32 between calls

  // A code of 0 to 32 bits, right-aligned in `code`.
  void put(uint32_t code, unsigned length) {
    accumulator = accumulator << length | code;
    fill += length;
    if (fill >= 32) {
      fill -= 32;
      const uint32_t word = static_cast<uint32_t>(accumulator >> fill);
      at[0] = static_cast<uint8_t>(word >> 24);
      at[1] = static_cast<uint8_t>(word >> 16);
      at[2] = static_cast<uint8_t>(word >> 8);
      at[3] = static_cast<uint8_t>(word);
      at += 4;
    }
  }
};

// Coded bits: whole bytes in a buffer that the owner empties, the bits of an
// incomplete byte pending.
class BitBuffer {
 public:
  // Room for `bytes` more bytes before the next reserve().
  void reserve(size_t bytes) {
    if (out_.size() - used_ < bytes) out_.resize(used_ + 2 * bytes);
  }
  // A cursor at the end of the bits, and its state taken back: nothing else
  // may touch the buffer in between.
  BitCursor cursor() { return BitCursor{out_.data() + used_, accumulator_, fill_}; }
  void update(const BitCursor &cursor) {
    used_ = static_cast<size_t>(cursor.at - out_.data());
    accumulator_ = cursor.accumulator;
    fill_ = cursor.fill;
  }
  void put(uint32_t code, unsigned length) {
    BitCursor at = cursor();
    at.put(code, length);
    update(at);
  }
  // Appends bits made elsewhere: `count` whole bytes, then `tailBits` bits
  // right-aligned in `tail`.
  void append(const uint8_t *bytes, size_t count, unsigned tailBits, uint64_t tail);
  // Fills the last byte with 0 bits; every bit is then in a whole byte.
  void padToByte();

  const uint8_t *bytes() const { return out_.data(); }
  size_t byteCount() const { return used_; }
  void takeBytes() { used_ = 0; }
  unsigned pendingBitCount() const { return fill_; }
  uint64_t pendingBits() const { return fill_ == 0 ? 0 : accumulator_ & (~uint64_t{0} >> (64 - fill_)); }
  // Drops everything, taken or not.
  void clear() { used_ = fill_ = 0; }

 private:
  std::vector<uint8_t> out_;
  size_t used_ = 0;
  uint64_t accumulator_ = 0;
  unsigned fill_ = 0;
};

class G4Encoder {
 public:
  // Rows of `width` pixels (1 to 2^24); the first row is coded against an
  // all-white row, as at the top of an image.
  explicit G4Encoder(int32_t width);

  // Codes the next row: width pixels, one bit each, 1 = black, the first
  // pixel in the top bit of the first byte. Bits past the width are ignored.
  void codeRow(const uint8_t *bits);
  // Ends the data with the end-of-facsimile-block code (two EOLs) and fills
  // the last byte with 0 bits.
  void finish();
  // Starts new data: the next row is coded against `above` (a row as
  // codeRow takes it), or against an all-white row, as at the top of an
  // image, when it is null. Bits not taken are dropped.
  void restart(const uint8_t *above);

  // Puts the end-of-facsimile-block code (two EOLs).
  static void putEndOfBlock(BitBuffer &bits);

  // The coded bits (whole bytes to take, the rest pending).
  BitBuffer &out() { return out_; }

 private:
  void findChanges(const uint8_t *bits, std::vector<int32_t> &changes);
  void codeChanges();

  int32_t width_;
  size_t words_;                // 64-bit words of a row
  std::vector<uint64_t> row_;   // the row being coded, with zero bits after it
  std::vector<int32_t> coding_, reference_;  // changing elements, then sentinels
  BitBuffer out_;
};

}  // namespace cgidrv
