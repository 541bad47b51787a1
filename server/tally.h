#pragma once

// A count of things open now (streams, WebSocket connections) that shutdown can wait on.

#include <chrono>
#include <cstddef>

#include "base/asio.h"
#include "base/completion.h"
#include "base/deadline.h"

namespace vexlin::server {

class Tally {
 public:
  explicit Tally(asio::any_io_executor executor)
      : executor_(executor), notifier_(std::move(executor)) {}

  void add() { ++count_; }
  void remove() {
    if (--count_ == 0) notifier_.notify();
  }
  std::size_t count() const { return count_; }

  // Waits until the count is zero or `limit` has passed; true when it reached zero.
  Task<bool> waitZero(std::chrono::steady_clock::duration limit) {
    Deadline deadline(executor_, limit, [this] { notifier_.notify(); });
    while (count_ != 0 && !deadline.expired()) co_await notifier_.wait();
    co_return count_ == 0;
  }

  // Counts one thing for as long as the guard lives.
  class Guard {
   public:
    explicit Guard(Tally& tally) : tally_(&tally) { tally_->add(); }
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;
    ~Guard() { tally_->remove(); }

   private:
    Tally* tally_;
  };

 private:
  asio::any_io_executor executor_;
  Notifier notifier_;
  std::size_t count_ = 0;
};

}  // namespace vexlin::server
