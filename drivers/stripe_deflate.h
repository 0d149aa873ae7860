// One zlib stream made of stripes that several threads deflate at the same
// time (as pigz does): each stripe is primed with the 32 KiB before it, so
// the stream is as small as one made in one piece, and comes out in order.
// A stripe in which deflate would find nothing to gain (random noise) is
// stored as it is instead, which costs no time.
#pragma once

#include <zlib.h>

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace cgidrv {

class StripeDeflate {
 public:
  // Receives the stream's bytes in order, a stripe at a time; false stops it.
  using Sink = std::function<bool(const uint8_t *data, size_t size)>;

  // threads 1 deflates on the caller's thread; more start helper threads.
  StripeDeflate(int threads, Sink sink);
  ~StripeDeflate();
  StripeDeflate(const StripeDeflate &) = delete;
  StripeDeflate &operator=(const StripeDeflate &) = delete;

  // False once the sink or the compressor has failed.
  bool append(const uint8_t *data, size_t size);
  // Ends the stream (the last stripe and the Adler-32 trailer).
  bool finish();

  static constexpr size_t kStripeSize = 64 * 1024;
  static constexpr size_t kWindow = 32 * 1024;
  static constexpr int kLevel = 5;
  static constexpr int kStrategy = Z_FILTERED;

 private:
  struct Stripe {
    std::vector<uint8_t> input;  // the dictionary, then the stripe's own bytes
    size_t dictionary = 0;
    bool last = false;
    std::vector<uint8_t> output;
    uLong adler = 1;
    bool done = false, ok = false;
  };

  // One thread's streams: the stripes', and a small one that tries samples.
  struct Compressor {
    Compressor() = default;
    Compressor(const Compressor &) = delete;
    Compressor &operator=(const Compressor &) = delete;
    ~Compressor();
    bool start();
    z_stream stream{}, probe{};
    bool ready = false;
  };

  void submit(bool last);
  bool emitOldest();
  static void deflateStripe(Compressor &compressor, Stripe &stripe);
  void work();
  void stopWorkers();

  Sink sink_;
  int threads_;
  bool failed_ = false;
  bool started_ = false;  // the zlib header has gone out
  uLong adler_ = 1;       // of everything emitted so far
  std::unique_ptr<Stripe> current_;
  std::deque<std::unique_ptr<Stripe>> inFlight_;  // in stream order
  size_t maxInFlight_;
  // Shared with the helper threads.
  std::mutex lock_;
  std::condition_variable wake_, finished_;
  std::deque<Stripe *> queue_;
  bool stopping_ = false;
  std::vector<std::thread> workers_;
  Compressor callerCompressor_;  // for threads 1
};

}  // namespace cgidrv
