/*
 * Cancels a scope when a timer passes its time point. Arming and disarming both advance a counter
 * in the shared state, and a handler acts only while the number it captured is current.
 */
#include "base/deadline.h"

namespace vexlin {

// Shared with the timer's handler, which may run after the Deadline is gone.
struct Deadline::State {
  State(asio::any_io_executor executor, Scope s)
      : timer(std::move(executor)), scope(std::move(s)) {}
  asio::steady_timer timer;
  Scope scope;
  std::uint64_t arming = 0;  // a handler of an earlier arming finds a newer number and does nothing
  bool expired = false;
};

Deadline::Deadline(asio::any_io_executor executor, Scope scope)
    : state_(std::make_shared<State>(std::move(executor), std::move(scope))) {}

Deadline::Deadline(asio::any_io_executor executor, Scope scope, Clock::duration limit)
    : Deadline(std::move(executor), std::move(scope)) {
  arm(limit);
}

Deadline::Deadline(asio::any_io_executor executor, Scope scope, Clock::time_point at)
    : Deadline(std::move(executor), std::move(scope)) {
  arm(at);
}

Deadline::Deadline(asio::any_io_executor executor, Clock::duration limit,
                   std::function<void()> onExpiry)
    : Deadline(std::move(executor), Scope()) {
  // Registered before arming, so the callback is in place when the timer fires.
  expiry_ = state_->scope.onCancel(std::move(onExpiry));
  arm(limit);
}

Deadline::~Deadline() { disarm(); }

void Deadline::arm(Clock::time_point at) {
  std::uint64_t arming = ++state_->arming;
  state_->expired = false;
  state_->timer.expires_at(at);
  std::weak_ptr<State> weak = state_;
  state_->timer.async_wait([weak, arming](boost::system::error_code ec) {
    auto state = weak.lock();
    // A wait already completed when the timer is re-armed carries no error, so the number decides:
    // after two armings the first handler holds 1, finds 2 and returns.
    if (ec || !state || state->arming != arming) return;
    // Set before the cancel, so work it wakes sees expired() as true.
    state->expired = true;
    state->scope.cancel();
  });
}

void Deadline::disarm() {
  // Stops a handler already queued, which the timer's cancel cannot recall.
  ++state_->arming;
  state_->timer.cancel();
}

bool Deadline::expired() const { return state_->expired; }

}  // namespace vexlin
