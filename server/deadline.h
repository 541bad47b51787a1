#pragma once

// A time limit on a piece of work: when it passes before the Deadline is dropped, the callback
// runs (it closes the connection the work is blocked on, so that the work fails at once).

#include <chrono>
#include <functional>
#include <memory>

#include <boost/asio/steady_timer.hpp>

#include "base/asio.h"

namespace vexlin::server {

class Deadline {
 public:
  Deadline(asio::any_io_executor executor, std::chrono::steady_clock::duration limit,
           std::function<void()> onExpiry)
      : state_(std::make_shared<State>(std::move(executor), std::move(onExpiry))) {
    state_->timer.expires_after(limit);
    std::weak_ptr<State> weak = state_;
    state_->timer.async_wait([weak](boost::system::error_code ec) {
      auto state = weak.lock();
      if (ec || !state || !state->armed) return;
      state->expired = true;
      state->onExpiry();
    });
  }
  Deadline(const Deadline&) = delete;
  Deadline& operator=(const Deadline&) = delete;
  ~Deadline() {
    state_->armed = false;
    state_->timer.cancel();
  }

  bool expired() const { return state_->expired; }

 private:
  struct State {
    State(asio::any_io_executor executor, std::function<void()> fn)
        : timer(std::move(executor)), onExpiry(std::move(fn)) {}
    asio::steady_timer timer;
    std::function<void()> onExpiry;
    bool armed = true;
    bool expired = false;
  };
  std::shared_ptr<State> state_;
};

}  // namespace vexlin::server
