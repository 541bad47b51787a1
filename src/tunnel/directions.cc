/*
 * Runs two copy tasks concurrently and uses a queue of completion signals to cancel the stream
 * after the first and return after the second.
 */
#include "tunnel/directions.h"

#include <exception>

#include "base/completion.h"

namespace vexlin {
namespace {

// Posts the direction's one completion signal however it ends.
Task<void> signalWhenDone(Task<void> direction, CompletionQueue<int>& done) {
  // An exception escaping here would skip the push and leave runBothDirections waiting on its pop.
  try {
    co_await std::move(direction);
  } catch (...) {
    logEscapedException(std::current_exception());
  }
  done.push(0);
}

}  // namespace

Task<void> runBothDirections(Scope stream, Task<void> toLocal, Task<void> toServer) {
  auto executor = co_await asio::this_coro::executor;
  CompletionQueue<int> done(executor, 2);
  spawn(executor, signalWhenDone(std::move(toLocal), done));
  spawn(executor, signalWhenDone(std::move(toServer), done));
  co_await done.pop();
  stream.cancel();
  // Both wrappers refer to done in this frame, so it must outlive the slower one.
  co_await done.pop();
}

}  // namespace vexlin
