#pragma once

// The one time limit: a timer that cancels a scope when it passes. Whatever the limited work is
// blocked on registers on that scope (a socket closes on cancel), so the work fails at once,
// exactly as it does on Ctrl+C. Limits themselves are parameters with their defaults beside the
// code that uses them, so tests pass short ones.

#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>

#include "base/asio.h"
#include "base/scope.h"

namespace vexlin {

class Deadline {
 public:
  using Clock = std::chrono::steady_clock;

  // Unarmed until arm().
  Deadline(asio::any_io_executor executor, Scope scope);
  // Armed at once: cancels scope when limit has passed.
  Deadline(asio::any_io_executor executor, Scope scope, Clock::duration limit);
  Deadline(asio::any_io_executor executor, Scope scope, Clock::time_point at);
  // Armed at once, on a scope of its own: runs onExpiry when limit has passed (it closes what
  // the limited work is blocked on).
  Deadline(asio::any_io_executor executor, Clock::duration limit, std::function<void()> onExpiry);
  // Disarms: a limit never outlives the work it bounds.
  ~Deadline();
  Deadline(const Deadline&) = delete;
  Deadline& operator=(const Deadline&) = delete;

  // (Re)starts the limit; an earlier arming no longer counts.
  void arm(Clock::duration limit) { arm(Clock::now() + limit); }
  void arm(Clock::time_point at);
  void disarm();

  // True once the limit passed (and cancelled the scope), until armed again.
  bool expired() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
  Scope::Registration expiry_;
};

}  // namespace vexlin
