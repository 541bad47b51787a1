#pragma once

#include <boost/asio/steady_timer.hpp>
#include <cstddef>
#include <deque>
#include <utility>

#include "base/asio.h"

namespace vexlin {

// Wakes the tasks waiting on it. Waiters check their condition before and after each wait,
// so a notification given while nobody waits is not needed by anybody.
class Notifier {
 public:
  explicit Notifier(asio::any_io_executor executor)
      : timer_(std::move(executor), asio::steady_timer::time_point::max()) {}
  void notify() { timer_.cancel(); }
  Task<void> wait() { co_await timer_.async_wait(kAwait); }

 private:
  asio::steady_timer timer_;
};

// A first-in first-out queue of results with room for every producer, so that a finishing task
// never blocks when it posts its one result. One consumer at a time.
template <class T>
class CompletionQueue {
 public:
  CompletionQueue(asio::any_io_executor executor, std::size_t capacity)
      : notifier_(std::move(executor)), capacity_(capacity) {}

  // Posts a result; never waits. Posting more than the capacity is a programming error.
  void push(T value) {
    items_.push_back(std::move(value));
    notifier_.notify();
  }

  // Waits for the next result.
  Task<T> pop() {
    while (items_.empty()) co_await notifier_.wait();
    T value = std::move(items_.front());
    items_.pop_front();
    co_return value;
  }

  std::size_t size() const { return items_.size(); }
  std::size_t capacity() const { return capacity_; }

 private:
  Notifier notifier_;
  std::size_t capacity_;
  std::deque<T> items_;
};

// A count of running tasks that can be waited on until it reaches zero.
class CompletionCounter {
 public:
  explicit CompletionCounter(asio::any_io_executor executor) : notifier_(std::move(executor)) {}

  // Call before starting the task, never inside it, so a wait cannot miss it.
  void add() { ++count_; }
  void done() {
    if (--count_ == 0) notifier_.notify();
  }
  std::size_t count() const { return count_; }

  Task<void> waitZero() {
    while (count_ != 0) co_await notifier_.wait();
  }

 private:
  Notifier notifier_;
  std::size_t count_ = 0;
};

}  // namespace vexlin
