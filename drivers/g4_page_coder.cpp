#include "g4_page_coder.h"

#include <algorithm>
#include <cstring>

namespace cgidrv {
namespace {

// Eight bytes, the first the lowest, on any machine.
uint64_t littleEndianWord(const uint8_t *bytes, size_t count) {
  uint64_t word = 0;
  std::memcpy(&word, bytes, count);
#if __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
  word = __builtin_bswap64(word);
#endif
  return word;
}

uint64_t rotateLeft(uint64_t word, unsigned bits) { return (word << bits) | (word >> (64 - bits)); }

// Spreads every bit of a lane over all of them.
uint64_t finalMix(uint64_t word) {
  word ^= word >> 33;
  word *= 0xFF51AFD7ED558CCD;
  word ^= word >> 33;
  word *= 0xC4CEB9FE1A85EC53;
  return word ^ (word >> 33);
}

}  // namespace

void CodedDigest::add(uint64_t word) {
  a_ = rotateLeft((a_ ^ word) * 0x9E3779B97F4A7C15, 31);
  b_ = rotateLeft(b_ + word, 27) * 0xC2B2AE3D27D4EB4F;
}

void CodedDigest::add(const uint8_t *bytes, size_t count, unsigned tailBits, uint64_t tail) {
  size_t at = 0;
  for (; at + 8 <= count; at += 8) add(littleEndianWord(bytes + at, 8));
  add(count > at ? littleEndianWord(bytes + at, count - at) : 0);
  add(tail);
  add((uint64_t{count} << 8) | tailBits);
}

void CodedDigest::add(const CodedDigest &next) {
  add(next.a_);
  add(next.b_);
}

void CodedDigest::get(uint8_t (&out)[kSize]) const {
  const uint64_t lanes[2] = {finalMix(a_ ^ rotateLeft(b_, 17)), finalMix(b_ + a_)};
  for (size_t k = 0; k < kSize; ++k) out[k] = static_cast<uint8_t>(lanes[k / 8] >> (8 * (k % 8)));
}

G4PageCoder::G4PageCoder(int32_t width, int threads, uint64_t bandBytes, Sink sink, size_t stripeBytes)
    : rowBytes_((static_cast<size_t>(width) + 7) / 8),
      rowsPerStripe_(std::max<size_t>(1, stripeBytes / rowBytes_)),
      bandBytes_(bandBytes),
      sink_(std::move(sink)),
      pool_(threads, [this](Stripe &stripe, int helper) { code(stripe, helper); }),
      maxInFlight_(2 * static_cast<size_t>(pool_.workers())),
      current_(std::make_unique<Stripe>()),
      restarts_(width) {
  // Each worker's coder, made before any stripe is given out.
  encoders_.reserve(static_cast<size_t>(pool_.workers()));
  for (int i = 0; i < pool_.workers(); ++i) encoders_.emplace_back(width);
  current_->rows.reserve(rowsPerStripe_ * rowBytes_);
  bands_.emplace_back();
}

bool G4PageCoder::row(const uint8_t *bits) {
  if (failed_) return false;
  current_->rows.insert(current_->rows.end(), bits, bits + rowBytes_);
  if (++current_->rowCount == static_cast<int32_t>(rowsPerStripe_)) submit();
  return !failed_;
}

bool G4PageCoder::finish() {
  if (failed_) return false;
  if (current_->rowCount > 0) submit();
  while (!failed_ && pool_.inFlight() > 0) join(*pool_.takeOldest());
  if (failed_) return false;
  endBand();
  return send();
}

// Hands the current stripe to the helpers with the row above it, and sends
// on the oldest ones while too many are in flight.
void G4PageCoder::submit() {
  std::unique_ptr<Stripe> next = std::make_unique<Stripe>();
  next->rows.reserve(rowsPerStripe_ * rowBytes_);
  current_->above.swap(lastRow_);
  lastRow_.assign(current_->rows.end() - static_cast<std::ptrdiff_t>(rowBytes_), current_->rows.end());
  pool_.submit(std::move(current_));
  current_ = std::move(next);
  while (!failed_ && pool_.inFlight() > maxInFlight_) join(*pool_.takeOldest());
}

// A helper's work: the stripe's rows coded after the row above them.
void G4PageCoder::code(Stripe &stripe, int helper) {
  G4Encoder &encoder = encoders_[static_cast<size_t>(helper)];
  encoder.restart(stripe.above.empty() ? nullptr : stripe.above.data());
  for (int32_t r = 0; r < stripe.rowCount; ++r) encoder.codeRow(stripe.rows.data() + static_cast<size_t>(r) * rowBytes_);
  const BitBuffer &bits = encoder.out();
  stripe.coded.assign(bits.bytes(), bits.bytes() + bits.byteCount());
  stripe.tailBits = bits.pendingBitCount();
  stripe.tail = bits.pendingBits();
  stripe.digest.add(stripe.coded.data(), stripe.coded.size(), stripe.tailBits, stripe.tail);
  stripe.rows = std::vector<uint8_t>();  // the rows are not needed any more
}

// Appends a coded stripe to the stream, first ending the band when it has
// reached its size (unless the page has all the bands it can have).
void G4PageCoder::join(const Stripe &stripe) {
  const uint64_t bandSize = sent_ + joined_.byteCount() - bands_.back().offset;
  if (bandBytes_ > 0 && bandSize >= bandBytes_ && !stripe.above.empty() && bands_.size() < kMaxBands) {
    endBand();
    startBand(stripe.above);
  }
  joined_.append(stripe.coded.data(), stripe.coded.size(), stripe.tailBits, stripe.tail);
  digest_.add(stripe.digest);
  joinedRows_ += stripe.rowCount;
  bands_.back().rows += stripe.rowCount;
  if (joined_.byteCount() >= kSendBytes) send();
}

void G4PageCoder::endBand() {
  joined_.reserve(8);
  G4Encoder::putEndOfBlock(joined_);
  joined_.padToByte();
  bands_.back().size = sent_ + joined_.byteCount() - bands_.back().offset;
}

// A new band from the row above the next stripe, coded from a white row.
void G4PageCoder::startBand(const std::vector<uint8_t> &firstRow) {
  Band band;
  band.offset = sent_ + joined_.byteCount();
  band.firstRow = joinedRows_ - 1;
  band.rows = 1;
  bands_.push_back(band);
  restarts_.restart(nullptr);
  restarts_.codeRow(firstRow.data());
  const BitBuffer &bits = restarts_.out();
  joined_.append(bits.bytes(), bits.byteCount(), bits.pendingBitCount(), bits.pendingBits());
}

// Sends the whole bytes joined so far.
bool G4PageCoder::send() {
  const size_t count = joined_.byteCount();
  if (count > 0 && !failed_) failed_ = !sink_(joined_.bytes(), count);
  sent_ += count;
  joined_.takeBytes();
  return !failed_;
}

}  // namespace cgidrv
