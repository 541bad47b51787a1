#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>

#include "base/asio.h"

namespace vexlin {

// A cancellation scope. Scopes form a tree: cancelling one cancels every scope made from it.
// Cancelling twice is harmless. All use is on the event loop's thread.
//
// Scope is a cheap handle; copies refer to the same scope.
class Scope {
 public:
  // RAII registration of a cancel callback; unregisters on destruction.
  class Registration {
   public:
    Registration() = default;
    Registration(Registration&& other) noexcept;
    Registration& operator=(Registration&& other) noexcept;
    Registration(const Registration&) = delete;
    Registration& operator=(const Registration&) = delete;
    ~Registration();

   private:
    friend class Scope;
    struct State;
    Registration(std::weak_ptr<State> state, std::uint64_t id) : state_(state), id_(id) {}
    void reset();
    std::weak_ptr<State> state_;
    std::uint64_t id_ = 0;
  };

  // A new root scope.
  Scope();

  // A scope cancelled whenever this one is.
  Scope child() const;

  void cancel() const;
  bool cancelled() const;

  // Runs fn once when the scope is cancelled (at once if it already is), unless the
  // registration was dropped before.
  [[nodiscard]] Registration onCancel(std::function<void()> fn) const;

  // Completes when the scope is cancelled.
  Task<void> wait() const;

  // Waits for the duration or the cancellation, whichever comes first; true if the full
  // duration passed.
  Task<bool> sleep(std::chrono::steady_clock::duration duration) const;

 private:
  using State = Registration::State;
  explicit Scope(std::shared_ptr<State> state) : state_(std::move(state)) {}
  std::shared_ptr<State> state_;
};

struct Scope::Registration::State {
  bool cancelled = false;
  std::uint64_t nextId = 1;
  std::map<std::uint64_t, std::function<void()>> callbacks;
  Registration parent;  // keeps a child linked to its parent for exactly its own lifetime
};

}  // namespace vexlin
