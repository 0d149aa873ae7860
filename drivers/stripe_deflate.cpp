#include "stripe_deflate.h"

#include <algorithm>
#include <cstring>
#include <system_error>

namespace cgidrv {
namespace {

bool startDeflate(z_stream &stream) {
  std::memset(&stream, 0, sizeof stream);
  // Raw deflate: the zlib header and trailer are made once for the whole stream.
  return deflateInit2(&stream, StripeDeflate::kLevel, Z_DEFLATED, -15, 8, StripeDeflate::kStrategy) == Z_OK;
}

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
    callerStreamReady_ = startDeflate(callerStream_);
    failed_ = !callerStreamReady_;
  }
}

StripeDeflate::~StripeDeflate() {
  stopWorkers();
  if (callerStreamReady_) deflateEnd(&callerStream_);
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
    deflateStripe(callerStream_, *stripe);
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

void StripeDeflate::deflateStripe(z_stream &stream, Stripe &stripe) {
  const size_t length = stripe.input.size() - stripe.dictionary;
  const uint8_t *own = stripe.input.data() + stripe.dictionary;
  bool ok = deflateReset(&stream) == Z_OK;
  if (ok && stripe.dictionary > 0)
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
  z_stream stream;
  const bool ready = startDeflate(stream);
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
      deflateStripe(stream, *stripe);
    } else {
      stripe->ok = false;
    }
    {
      std::lock_guard<std::mutex> hold(lock_);
      stripe->done = true;
    }
    finished_.notify_all();
  }
  if (ready) deflateEnd(&stream);
}

}  // namespace cgidrv
