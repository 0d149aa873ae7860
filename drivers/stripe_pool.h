// Stripes of work that helper threads do in any order, handed back to the
// caller in the order it gave them. A caller waiting for a stripe that no
// helper has started yet does it itself, so that the end of a page (or a
// machine too busy to run the helpers) never leaves it idle. Each worker has
// a number for the state it keeps: the helpers 0 to workers() - 2, the
// caller workers() - 1; without helpers (one thread allowed, or none that
// the system would start) the caller does each stripe as it is given.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

namespace cgidrv {

template <typename Stripe>
class StripePool {
 public:
  using Work = std::function<void(Stripe &stripe, int helper)>;

  StripePool(int threads, Work work) : work_(std::move(work)) {
    for (int i = 0; threads > 1 && i < threads; ++i) {
      try {
        helpers_.emplace_back(&StripePool::serve, this, i);
      } catch (const std::system_error &) {
        break;
      }
    }
  }
  ~StripePool() {
    {
      std::lock_guard<std::mutex> hold(lock_);
      stopping_ = true;
      waiting_.clear();  // stripes not yet started are not wanted any more
    }
    wake_.notify_all();
    for (std::thread &helper : helpers_) helper.join();
  }
  StripePool(const StripePool &) = delete;
  StripePool &operator=(const StripePool &) = delete;

  int helpers() const { return static_cast<int>(helpers_.size()); }
  int workers() const { return helpers() + 1; }
  size_t inFlight() const { return inFlight_.size(); }

  void submit(std::unique_ptr<Stripe> stripe) {
    auto entry = std::make_unique<Entry>();
    entry->stripe = std::move(stripe);
    Entry *work = entry.get();
    inFlight_.push_back(std::move(entry));
    if (helpers_.empty()) {
      work_(*work->stripe, callerNumber());
      work->done = true;
      return;
    }
    {
      std::lock_guard<std::mutex> hold(lock_);
      waiting_.push_back(work);
    }
    wake_.notify_one();
  }

  // Waits for the oldest stripe in flight (there must be one) and takes it back.
  std::unique_ptr<Stripe> takeOldest() {
    Entry &oldest = *inFlight_.front();
    bool mine = false;
    {
      std::unique_lock<std::mutex> hold(lock_);
      for (auto at = waiting_.begin(); at != waiting_.end(); ++at) {
        if (*at != &oldest) continue;
        waiting_.erase(at);
        mine = true;
        break;
      }
      if (!mine) finished_.wait(hold, [&] { return oldest.done; });
    }
    if (mine) work_(*oldest.stripe, callerNumber());
    std::unique_ptr<Stripe> stripe = std::move(oldest.stripe);
    inFlight_.pop_front();
    return stripe;
  }

 private:
  int callerNumber() const { return helpers(); }

  struct Entry {
    std::unique_ptr<Stripe> stripe;
    bool done = false;  // under lock_ while helpers run
  };

  void serve(int number) {
    for (;;) {
      Entry *entry = nullptr;
      {
        std::unique_lock<std::mutex> hold(lock_);
        wake_.wait(hold, [&] { return stopping_ || !waiting_.empty(); });
        if (waiting_.empty()) return;
        entry = waiting_.front();
        waiting_.pop_front();
      }
      work_(*entry->stripe, number);
      {
        std::lock_guard<std::mutex> hold(lock_);
        entry->done = true;
      }
      finished_.notify_all();
    }
  }

  Work work_;
  std::deque<std::unique_ptr<Entry>> inFlight_;  // the caller's, in the order given
  // Shared with the helpers.
  std::mutex lock_;
  std::condition_variable wake_, finished_;
  std::deque<Entry *> waiting_;
  bool stopping_ = false;
  std::vector<std::thread> helpers_;
};

}  // namespace cgidrv
