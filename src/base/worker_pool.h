#pragma once

// Blocking work kept off the event loop: file-system calls and name lookups run on a few worker
// threads, and their results come back to the loop. The loop thread carries every tunnel, so a
// slow disk or a name server that does not answer must never hold it.

#include <boost/asio/post.hpp>
#include <cstddef>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>
#include <utility>

#include "base/asio.h"
#include "base/off_loop.h"
#include "base/scope.h"

namespace vexlin {

// A bounded set of worker threads taking jobs first in, first out. Threads start on demand up to
// the bound and then stay; a job that blocks for long holds one thread, never the loop.
class WorkerPool {
 public:
  explicit WorkerPool(std::size_t maxThreads);
  // Lets the threads end once the queue is empty; does not wait for a job that is running (a
  // name lookup cannot be interrupted, and must not hold up the program's exit).
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  void submit(std::function<void()> job);

  // Waits until no job is queued or running; a loop driven by poll() uses it to tell "nothing
  // left to do" from "waiting for a worker".
  void waitIdle();

  // The program's pool, made on first use.
  static WorkerPool& shared();

  struct State;

 private:
  std::shared_ptr<State> state_;
};

namespace detail {

// The meeting point of a job and the task waiting for it. The worker hands the result to the
// loop only while the task still waits; a task that left (cancelled, or its loop gone) drops it.
template <class T>
struct Handoff {
  std::mutex mutex;
  std::optional<asio::any_io_executor> executor;  // under mutex; reset when the waiter leaves

  // On the loop's thread only.
  std::optional<T> result;
  std::exception_ptr error;
  asio::steady_timer* wake = nullptr;
};

}  // namespace detail

// Runs fn on the shared pool while the calling task waits on the loop. Nothing when the scope is
// cancelled first: the task goes on at once and the job's late result is dropped. An exception
// thrown by fn is thrown here.
template <class Fn, class T = std::invoke_result_t<Fn>>
Task<std::optional<T>> offload(Fn fn, Scope scope) {
  auto executor = co_await asio::this_coro::executor;
  auto handoff = std::make_shared<detail::Handoff<T>>();
  handoff->executor = executor;
  asio::steady_timer wake(executor, asio::steady_timer::time_point::max());
  handoff->wake = &wake;
  struct Leave {
    std::shared_ptr<detail::Handoff<T>> handoff;
    ~Leave() {
      handoff->wake = nullptr;
      std::lock_guard lock(handoff->mutex);
      handoff->executor.reset();
    }
  } leave{handoff};
  auto registration = scope.onCancel([&wake] { wake.cancel(); });

  WorkerPool::shared().submit([handoff, fn = std::move(fn)]() mutable {
    std::optional<T> value;
    std::exception_ptr error;
    try {
      value.emplace(fn());
    } catch (...) {
      error = std::current_exception();
    }
    std::lock_guard lock(handoff->mutex);
    if (!handoff->executor) return;
    asio::post(*handoff->executor, [handoff, value = std::move(value), error]() mutable {
      handoff->result = std::move(value);
      handoff->error = error;
      if (handoff->wake) handoff->wake->cancel();
    });
  });
  while (!handoff->result && !handoff->error && !scope.cancelled()) {
    co_await wake.async_wait(kAwait);
  }
  if (handoff->error) std::rethrow_exception(handoff->error);
  co_return std::move(handoff->result);
}

// Runs fn on the shared pool and waits for its result, however long it takes.
template <class Fn, class T = std::invoke_result_t<Fn>>
Task<T> offload(Fn fn) {
  Scope never;  // a local: see docs/gcc12-coroutine-temporaries.md
  auto result = co_await offload(std::move(fn), never);
  co_return std::move(*result);
}

}  // namespace vexlin
