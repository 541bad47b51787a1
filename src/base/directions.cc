#include "base/directions.h"

#include <exception>
#include <vector>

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

Task<void> runUntilFirstEnds(Scope stream, std::vector<Task<void>> tasks) {
  auto executor = co_await asio::this_coro::executor;
  CompletionQueue<int> done(executor, tasks.size());
  for (auto& task : tasks) spawn(executor, signalWhenDone(std::move(task), done));
  co_await done.pop();
  stream.cancel();
  for (std::size_t i = 1; i < tasks.size(); ++i) co_await done.pop();
}

}  // namespace

Task<void> runBothDirections(Scope stream, Task<void> one, Task<void> other) {
  std::vector<Task<void>> tasks;
  tasks.push_back(std::move(one));
  tasks.push_back(std::move(other));
  co_await runUntilFirstEnds(std::move(stream), std::move(tasks));
}

Task<void> runBothDirections(Scope stream, Task<void> one, Task<void> other, Task<void> watch) {
  std::vector<Task<void>> tasks;
  tasks.push_back(std::move(one));
  tasks.push_back(std::move(other));
  tasks.push_back(std::move(watch));
  co_await runUntilFirstEnds(std::move(stream), std::move(tasks));
}

}  // namespace vexlin
