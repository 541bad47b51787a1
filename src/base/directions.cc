#include "base/directions.h"

#include <exception>

#include "base/completion.h"

namespace vexlin {
namespace {

// Posts the task's one completion signal however it ends.
Task<void> signalWhenDone(Task<void> task, CompletionQueue<int>& done) {
  try {
    co_await std::move(task);
  } catch (...) {
    logEscapedException(std::current_exception());
  }
  done.push(0);
}

}  // namespace

// Written out for two and three tasks rather than over a container: an idle stream keeps this
// frame for its whole life, and one frame less per stream is memory saved on every idle stream.
Task<void> runBothDirections(Scope stream, Task<void> one, Task<void> other) {
  auto executor = co_await asio::this_coro::executor;
  CompletionQueue<int> done(executor, 2);
  spawn(executor, signalWhenDone(std::move(one), done));
  spawn(executor, signalWhenDone(std::move(other), done));
  co_await done.pop();
  stream.cancel();
  co_await done.pop();
}

Task<void> runBothDirections(Scope stream, Task<void> one, Task<void> other, Task<void> watch) {
  auto executor = co_await asio::this_coro::executor;
  CompletionQueue<int> done(executor, 3);
  spawn(executor, signalWhenDone(std::move(one), done));
  spawn(executor, signalWhenDone(std::move(other), done));
  spawn(executor, signalWhenDone(std::move(watch), done));
  co_await done.pop();
  stream.cancel();
  co_await done.pop();
  co_await done.pop();
}

}  // namespace vexlin
