/*
 * Spreads cancellation through shared state: each Scope handle owns a State holding the flag and
 * the callbacks, while a Registration refers to it weakly and removes its callback when dropped.
 * Child scopes and the timer waits are both built on onCancel, so cancel() reaches them by running
 * callbacks.
 */
#include "base/scope.h"

#include <boost/asio/steady_timer.hpp>

namespace vexlin {

Scope::Registration::Registration(Registration&& other) noexcept
    : state_(std::move(other.state_)), id_(other.id_) {
  // Id 0 means "holds nothing"; real ids start at 1, so the moved-from object's destructor
  // unregisters nothing.
  other.id_ = 0;
}

Scope::Registration& Scope::Registration::operator=(Registration&& other) noexcept {
  if (this != &other) {
    reset();
    state_ = std::move(other.state_);
    id_ = other.id_;
    other.id_ = 0;
  }
  return *this;
}

Scope::Registration::~Registration() { reset(); }

void Scope::Registration::reset() {
  if (id_ == 0) return;
  // The scope may be gone already; then there is nothing to erase.
  if (auto state = state_.lock()) state->callbacks.erase(id_);
  state_.reset();
  id_ = 0;
}

Scope::Scope() : state_(std::make_shared<State>()) {}

Scope Scope::child() const {
  auto childState = std::make_shared<State>();
  // The child's state owns its registration with the parent, and the parent's callback holds the
  // child only weakly, so a parent does not keep dropped children alive.
  std::weak_ptr<State> weakChild = childState;
  childState->parent = onCancel([weakChild] {
    if (auto c = weakChild.lock()) Scope(c).cancel();
  });
  return Scope(childState);
}

void Scope::cancel() const {
  // A callback may destroy the last other handle to this scope.
  std::shared_ptr<State> keep = state_;
  if (keep->cancelled) return;
  // Set before the callbacks run, so a nested cancel() returns at once and a new onCancel() runs
  // its function immediately.
  keep->cancelled = true;
  // Callbacks may drop registrations (their own or others'): take them out first.
  auto callbacks = std::move(keep->callbacks);
  keep->callbacks.clear();
  for (auto& [id, fn] : callbacks) fn();
}

bool Scope::cancelled() const { return state_->cancelled; }

Scope::Registration Scope::onCancel(std::function<void()> fn) const {
  if (state_->cancelled) {
    fn();
    return Registration();
  }
  std::uint64_t id = state_->nextId++;
  state_->callbacks.emplace(id, std::move(fn));
  return Registration(state_, id);
}

Task<void> Scope::wait() const {
  if (cancelled()) co_return;
  asio::steady_timer timer(co_await asio::this_coro::executor,
                           asio::steady_timer::time_point::max());
  // Declared after the timer and so destroyed before it: the callback cannot reach a dead timer.
  auto registration = onCancel([&timer] { timer.cancel(); });
  while (!cancelled()) co_await timer.async_wait(kAwait);
}

Task<bool> Scope::sleep(std::chrono::steady_clock::duration duration) const {
  if (cancelled()) co_return false;
  asio::steady_timer timer(co_await asio::this_coro::executor, duration);
  auto registration = onCancel([&timer] { timer.cancel(); });
  co_await timer.async_wait(kAwait);
  // The scope's flag decides, not the timer's result: a cancellation that arrives just as the time
  // runs out still gives false.
  co_return !cancelled();
}

}  // namespace vexlin
