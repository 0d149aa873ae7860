// The Group 4 data of a page, coded as its rows arrive. The rows are
// gathered into stripes of about 16 KiB, which helper threads code at the
// same time as the host decodes, each from a copy of the row above it (a
// StripePool); the caller joins the coded stripes bit to bit in order and
// hands the bytes on, with at most 2 x (threads + 1) stripes in flight,
// coding the oldest itself when it would otherwise wait for it.
//
// A page can be cut into bands of coded data, each coded on its own, so
// that a reader can take one band at a time: a band ends after the stripe
// that makes it reach bandBytes, and the next band starts with the row
// above its first stripe coded again from a white row.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "g4_encoder.h"
#include "stripe_pool.h"

namespace cgidrv {

// A 128-bit digest of coded data, which names a page (a PDF's file
// identifier): two multiply-and-rotate lanes over its 64-bit words. Not
// cryptographic; the same data always gives the same digest.
class CodedDigest {
 public:
  static constexpr size_t kSize = 16;
  // `count` whole bytes, then `tailBits` bits right-aligned in `tail`.
  void add(const uint8_t *bytes, size_t count, unsigned tailBits, uint64_t tail);
  // The digest of the data that follows.
  void add(const CodedDigest &next);
  // A word of other data (a size, a density).
  void add(uint64_t word);
  void get(uint8_t (&out)[kSize]) const;

 private:
  uint64_t a_ = 0x243F6A8885A308D3, b_ = 0x13198A2E03707344;
};

class G4PageCoder {
 public:
  // Receives the coded bytes in order, on the caller's thread; false stops
  // the coding.
  using Sink = std::function<bool(const uint8_t *data, size_t size)>;

  // A band's data: `size` bytes at `offset` of the coded bytes, ending with
  // an end-of-facsimile-block code, for rows firstRow to firstRow + rows - 1.
  // Each band but the last also codes the first row of the next band as its
  // own last row, so that bands drawn one over the other leave no seam.
  struct Band {
    uint64_t offset = 0, size = 0;
    int32_t firstRow = 0, rows = 0;
  };

  // bandBytes 0: the page is one band. stripeBytes: rows a stripe holds
  // (at least one row); the tests make it small to have many stripes. A page
  // has kMaxBands bands at most, the last taking what is left.
  G4PageCoder(int32_t width, int threads, uint64_t bandBytes, Sink sink, size_t stripeBytes = kStripeBytes);
  G4PageCoder(const G4PageCoder &) = delete;
  G4PageCoder &operator=(const G4PageCoder &) = delete;

  // The next row, as RasterWriter::row takes it. False once the sink has failed.
  bool row(const uint8_t *bits);
  // After the last row: ends the last band and sends the rest.
  bool finish();
  // After finish(): the bands, top to bottom.
  const std::vector<Band> &bands() const { return bands_; }
  // After finish(): a digest of the coded rows, the same whatever the
  // number of threads.
  const CodedDigest &digest() const { return digest_; }

  // Rows a stripe holds: small, so that little is left to code once the
  // last row is in. Coded bytes are sent in pieces of kSendBytes, which
  // keeps the sink's calls (each a write) few.
  static constexpr size_t kStripeBytes = 16 * 1024;
  static constexpr size_t kSendBytes = 256 * 1024;
  // The images one PDF page can name: a dictionary holds 4095 entries at
  // most (readers' limit, and libharu's).
  static constexpr size_t kMaxBands = 4095;

 private:
  struct Stripe {
    std::vector<uint8_t> above;  // the row above the first, empty for the top of the page
    std::vector<uint8_t> rows;
    int32_t rowCount = 0;
    // The coded rows: whole bytes, then the bits of the last byte.
    std::vector<uint8_t> coded;
    unsigned tailBits = 0;
    uint64_t tail = 0;
    CodedDigest digest;  // of `coded` and the tail
  };

  void code(Stripe &stripe, int helper);
  void submit();
  void join(const Stripe &stripe);
  void startBand(const std::vector<uint8_t> &firstRow);
  void endBand();
  bool send();

  size_t rowBytes_, rowsPerStripe_;
  uint64_t bandBytes_;
  Sink sink_;
  std::vector<G4Encoder> encoders_;  // one for each helper
  StripePool<Stripe> pool_;
  size_t maxInFlight_;
  std::unique_ptr<Stripe> current_;
  std::vector<uint8_t> lastRow_;  // of the stripe submitted last
  // The joined stream, its bytes sent so far, and the bands.
  BitBuffer joined_;
  G4Encoder restarts_;  // codes the first row of a band after the first
  uint64_t sent_ = 0;
  int32_t joinedRows_ = 0;
  std::vector<Band> bands_;
  CodedDigest digest_;  // of the stripes joined
  bool failed_ = false;
};

}  // namespace cgidrv
