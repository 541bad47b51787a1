/*
 * Checks that cancellation travels down a tree of scopes to callbacks and suspended coroutines,
 * and that a completion queue and counter wake the tasks waiting on them. The coroutine tests
 * spawn their tasks first and then call io.run() on one thread, so tasks switch only at a
 * co_await. Results go into locals of the test body, read once run() has returned.
 */
#include "base/scope.h"

#include <gtest/gtest.h>

#include <vector>

#include "base/completion.h"

namespace vexlin {
namespace {

TEST(Scope, CancelReachesEveryDescendantOnce) {
  Scope root;
  Scope child = root.child();
  Scope grandchild = child.child();
  Scope sibling = root.child();
  int calls = 0;
  auto reg = grandchild.onCancel([&] { ++calls; });
  child.cancel();
  EXPECT_TRUE(child.cancelled());
  EXPECT_TRUE(grandchild.cancelled());
  EXPECT_FALSE(root.cancelled());
  EXPECT_FALSE(sibling.cancelled());
  // Both later cancels, the repeated one and the one coming down from root, find the grandchild
  // already cancelled, so its callback still counts 1.
  child.cancel();
  root.cancel();
  EXPECT_EQ(calls, 1);
  EXPECT_TRUE(sibling.cancelled());
}

TEST(Scope, OnCancelRunsAtOnceWhenAlreadyCancelledAndNotAfterUnregistering) {
  Scope scope;
  int calls = 0;
  {
    // The registration ends with this block, so the cancel below finds no callback.
    auto reg = scope.onCancel([&] { ++calls; });
  }
  scope.cancel();
  EXPECT_EQ(calls, 0);
  // Runs inside onCancel itself: the count is 1 with no further cancel.
  auto late = scope.onCancel([&] { ++calls; });
  EXPECT_EQ(calls, 1);
}

TEST(Scope, DroppedChildrenDoNotAccumulateInTheParent) {
  Scope root;
  int cancelled = 0;
  for (int i = 0; i < 1000; ++i) {
    Scope c = root.child();
    auto reg = c.onCancel([&] { ++cancelled; });
  }
  // Of 1001 children only this one is still registered when root is cancelled, hence a count of 1.
  Scope kept = root.child();
  auto reg = kept.onCancel([&] { ++cancelled; });
  root.cancel();
  EXPECT_EQ(cancelled, 1);
}

Task<void> waitThenRecord(Scope scope, std::vector<std::string>& events) {
  co_await scope.wait();
  events.push_back("wait");
}

Task<void> sleepThenRecord(Scope scope, std::vector<std::string>& events) {
  bool full = co_await scope.sleep(std::chrono::hours(1));
  events.push_back(full ? "slept" : "sleep cancelled");
}

Task<void> sleepShortThenCancel(Scope scope, std::vector<std::string>& events) {
  // A fresh scope that nobody cancels, so this sleep runs its full length while the other two
  // tasks are already suspended.
  bool full = co_await Scope().sleep(std::chrono::milliseconds(1));
  events.push_back(full ? "short sleep" : "?");
  scope.cancel();
}

TEST(Scope, WaitAndSleepEndAtCancellation) {
  asio::io_context io;
  Scope scope;
  std::vector<std::string> events;
  spawn(io.get_executor(), waitThenRecord(scope, events));
  spawn(io.get_executor(), sleepThenRecord(scope, events));
  spawn(io.get_executor(), sleepShortThenCancel(scope, events));
  io.run();
  EXPECT_EQ(events, (std::vector<std::string>{"short sleep", "wait", "sleep cancelled"}));
}

Task<void> popThree(CompletionQueue<int>& queue, std::vector<int>& got) {
  for (int i = 0; i < 3; ++i) got.push_back(co_await queue.pop());
}

Task<void> waitForZero(CompletionCounter& counter, bool& zero) {
  co_await counter.waitZero();
  zero = true;
}

Task<void> produce(CompletionQueue<int>& queue, CompletionCounter& counter, const bool& zero) {
  queue.push(1);
  co_await Scope().sleep(std::chrono::milliseconds(1));
  queue.push(2);
  queue.push(3);
  counter.done();
  EXPECT_FALSE(zero);
  counter.done();
}

TEST(Completion, QueueKeepsOrderAndCounterWaitsForZero) {
  asio::io_context io;
  CompletionQueue<int> queue(io.get_executor(), 3);
  CompletionCounter counter(io.get_executor());
  std::vector<int> got;
  bool zero = false;
  // Both adds come before the waiter is spawned; with a count still at zero there would be nothing
  // for it to wait for.
  counter.add();
  counter.add();
  spawn(io.get_executor(), popThree(queue, got));
  spawn(io.get_executor(), waitForZero(counter, zero));
  spawn(io.get_executor(), produce(queue, counter, zero));
  io.run();
  EXPECT_EQ(got, (std::vector<int>{1, 2, 3}));
  EXPECT_TRUE(zero);
}

}  // namespace
}  // namespace vexlin
