#include "stripe_deflate.h"

#include <algorithm>
#include <cstring>
#include <system_error>

namespace cgidrv {
namespace {

// How much of a stripe each sample takes, and the most a sample may shrink
// to be called incompressible: a page of text, lines or halftones shrinks
// to a few per cent, random noise not at all.
constexpr size_t kSampleBytes = 2048;
constexpr double kIncompressible = 0.98;

// Whether deflating the stripe would gain nothing: samples from its start
// and its end, each deflated on its own at level 1 with a 1 KiB window,
// both come out at least kIncompressible of their size. Such a stripe is
// stored as it is, which takes no time; every other stripe is deflated.
bool looksIncompressible(z_stream &probe, const uint8_t *data, size_t size) {
  if (size < 2 * kSampleBytes) return false;
  uint8_t out[2 * kSampleBytes];  // more than a stored copy of the sample takes
  for (const uint8_t *sample : {data, data + size - kSampleBytes}) {
    if (deflateReset(&probe) != Z_OK) return false;
    probe.next_in = const_cast<Bytef *>(sample);
    probe.avail_in = kSampleBytes;
    probe.next_out = out;
    probe.avail_out = sizeof out;
    if (deflate(&probe, Z_FINISH) != Z_STREAM_END) return false;
    if (static_cast<double>(probe.total_out) < kIncompressible * kSampleBytes) return false;
  }
  return true;
}

}  // namespace

bool StripeDeflate::Compressor::start() {
  // Raw deflate: the zlib header and trailer are made once for the whole stream.
  if (deflateInit2(&stream, kLevel, Z_DEFLATED, -15, 8, kStrategy) != Z_OK) return false;
  if (deflateInit2(&probe, 1, Z_DEFLATED, -10, 4, Z_DEFAULT_STRATEGY) != Z_OK) {
    deflateEnd(&stream);
    return false;
  }
  ready = true;
  return true;
}

StripeDeflate::Compressor::~Compressor() {
  if (!ready) return;
  deflateEnd(&stream);
  deflateEnd(&probe);
}

namespace {

// The two-byte zlib header of a 32 KiB window at kLevel (its level field is a
// hint to readers only).
void zlibHeader(uint8_t header[2]) {
  const unsigned level = StripeDeflate::kLevel < 2 ? 0 : StripeDeflate::kLevel < 6 ? 1 : StripeDeflate::kLevel == 6 ? 2 : 3;
  unsigned word = (0x78u << 8) | (level << 6);
  word += 31 - word % 31;
  header[0] = static_cast<uint8_t>(word >> 8);
  header[1] = static_cast<uint8_t>(word);
}

}  // namespace

StripeDeflate::StripeDeflate(int threads, Sink sink)
    : sink_(std::move(sink)), threads_(std::max(1, threads)), maxInFlight_(2 * static_cast<size_t>(threads_)) {
  current_ = std::make_unique<Stripe>();
  current_->input.reserve(kWindow + kStripeSize);
  // A thread the system will not start leaves fewer helpers; with none, the
  // caller's thread deflates.
  for (int i = 0; threads_ > 1 && i < threads_; ++i) {
    try {
      workers_.emplace_back(&StripeDeflate::work, this);
    } catch (const std::system_error &) {
      break;
    }
  }
  if (workers_.empty()) {
    threads_ = 1;
    maxInFlight_ = 2;
    failed_ = !callerCompressor_.start();
  }
}

StripeDeflate::~StripeDeflate() {
  stopWorkers();
}

void StripeDeflate::stopWorkers() {
  {
    std::lock_guard<std::mutex> hold(lock_);
    stopping_ = true;
    queue_.clear();  // stripes not yet started are not wanted any more
  }
  wake_.notify_all();
  for (std::thread &worker : workers_) worker.join();
  workers_.clear();
}

bool StripeDeflate::append(const uint8_t *data, size_t size) {
  while (size > 0 && !failed_) {
    Stripe &stripe = *current_;
    const size_t room = stripe.dictionary + kStripeSize - stripe.input.size();
    const size_t take = std::min(room, size);
    stripe.input.insert(stripe.input.end(), data, data + take);
    data += take;
    size -= take;
    if (stripe.input.size() == stripe.dictionary + kStripeSize) submit(false);
  }
  return !failed_;
}

// Hands the current stripe to the compressor and starts the next one with
// the last kWindow bytes as its dictionary.
void StripeDeflate::submit(bool last) {
  std::unique_ptr<Stripe> next = std::make_unique<Stripe>();
  if (!last) {
    const std::vector<uint8_t> &input = current_->input;
    const size_t keep = std::min(kWindow, input.size());
    next->input.reserve(kWindow + kStripeSize);
    next->input.assign(input.end() - static_cast<std::ptrdiff_t>(keep), input.end());
    next->dictionary = keep;
  }
  current_->last = last;
  Stripe *stripe = current_.get();
  inFlight_.push_back(std::move(current_));
  current_ = std::move(next);
  if (threads_ == 1) {
    deflateStripe(callerCompressor_, *stripe);
    stripe->done = true;
  } else {
    {
      std::lock_guard<std::mutex> hold(lock_);
      queue_.push_back(stripe);
    }
    wake_.notify_one();
  }
  while (!failed_ && (inFlight_.size() > maxInFlight_ || (threads_ == 1 && !inFlight_.empty()))) emitOldest();
}

bool StripeDeflate::finish() {
  if (failed_) return false;
  submit(true);
  while (!failed_ && !inFlight_.empty()) emitOldest();
  stopWorkers();
  return !failed_;
}

// Waits for the oldest stripe and sends it on, with the zlib header before
// the first and the trailer after the last.
bool StripeDeflate::emitOldest() {
  Stripe &stripe = *inFlight_.front();
  {
    std::unique_lock<std::mutex> hold(lock_);
    finished_.wait(hold, [&] { return stripe.done; });
  }
  if (!stripe.ok) {
    failed_ = true;
    return false;
  }
  std::vector<uint8_t> &bytes = stripe.output;
  const size_t length = stripe.input.size() - stripe.dictionary;
  adler_ = adler32_combine(adler_, stripe.adler, static_cast<z_off_t>(length));
  if (!started_) {
    uint8_t header[2];
    zlibHeader(header);
    bytes.insert(bytes.begin(), header, header + 2);
    started_ = true;
  }
  if (stripe.last) {
    for (int shift = 24; shift >= 0; shift -= 8) bytes.push_back(static_cast<uint8_t>(adler_ >> shift));
  }
  failed_ = !sink_(bytes.data(), bytes.size());
  inFlight_.pop_front();
  return !failed_;
}

void StripeDeflate::deflateStripe(Compressor &compressor, Stripe &stripe) {
  z_stream &stream = compressor.stream;
  const size_t length = stripe.input.size() - stripe.dictionary;
  const uint8_t *own = stripe.input.data() + stripe.dictionary;
  const bool store = looksIncompressible(compressor.probe, own, length);
  // Level 0 writes stored blocks; set before the first input, the level
  // changes nothing else in the stream.
  bool ok = deflateReset(&stream) == Z_OK &&
            deflateParams(&stream, store ? 0 : kLevel, store ? Z_DEFAULT_STRATEGY : kStrategy) == Z_OK;
  if (ok && stripe.dictionary > 0 && !store)
    ok = deflateSetDictionary(&stream, stripe.input.data(), static_cast<uInt>(stripe.dictionary)) == Z_OK;
  // Room for the worst case and the flush marker.
  stripe.output.resize(deflateBound(&stream, static_cast<uLong>(length)) + 16);
  stream.next_in = const_cast<Bytef *>(own);
  stream.avail_in = static_cast<uInt>(length);
  stream.next_out = stripe.output.data();
  stream.avail_out = static_cast<uInt>(stripe.output.size());
  // A sync flush ends the stripe on a byte boundary with the stream still open.
  const int result = ok ? deflate(&stream, stripe.last ? Z_FINISH : Z_SYNC_FLUSH) : Z_STREAM_ERROR;
  ok = ok && (stripe.last ? result == Z_STREAM_END : result == Z_OK) && stream.avail_in == 0;
  stripe.output.resize(stripe.output.size() - stream.avail_out);
  stripe.adler = adler32(1, own, static_cast<uInt>(length));
  stripe.ok = ok;
}

void StripeDeflate::work() {
  Compressor compressor;
  const bool ready = compressor.start();
  for (;;) {
    Stripe *stripe = nullptr;
    {
      std::unique_lock<std::mutex> hold(lock_);
      wake_.wait(hold, [&] { return stopping_ || !queue_.empty(); });
      if (queue_.empty()) break;
      stripe = queue_.front();
      queue_.pop_front();
    }
    if (ready) {
      deflateStripe(compressor, *stripe);
    } else {
      stripe->ok = false;
    }
    {
      std::lock_guard<std::mutex> hold(lock_);
      stripe->done = true;
    }
    finished_.notify_all();
  }
}

}  // namespace cgidrv
