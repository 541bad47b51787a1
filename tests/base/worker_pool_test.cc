#include "base/worker_pool.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <future>
#include <stdexcept>
#include <string>
#include <thread>

#include "base/deadline.h"

namespace vexlin {
namespace {

// A job that blocks until the test releases it, on a pipe the worker reads.
struct Gate {
  Gate() { EXPECT_EQ(0, ::pipe(fds)); }
  ~Gate() {
    ::close(fds[0]);
    ::close(fds[1]);
  }
  void open() { EXPECT_EQ(1, ::write(fds[1], "x", 1)); }
  // Blocks the calling thread until open().
  int pass() const {
    char c;
    return static_cast<int>(::read(fds[0], &c, 1));
  }
  int fds[2];
};

Task<void> offloadOnce(std::optional<std::string>* out, bool* wasLoop, Scope scope) {
  auto job = [wasLoop] {
    *wasLoop = onLoopThread();
    return std::string("from a worker");
  };
  *out = co_await offload(std::move(job), scope);
}

TEST(WorkerPool, RunsAJobOffTheLoopAndHandsTheResultBack) {
  asio::io_context io;
  std::optional<std::string> result;
  bool wasLoop = true;
  bool loopSeen = false;
  spawn(io.get_executor(), offloadOnce(&result, &wasLoop, Scope()));
  asio::post(io, [&] { loopSeen = onLoopThread(); });
  io.run();
  EXPECT_EQ("from a worker", result.value_or("<nothing>"));
  EXPECT_FALSE(wasLoop);
  EXPECT_TRUE(loopSeen);
  EXPECT_FALSE(onLoopThread());  // the test's thread outside the loop
}

Task<void> waitBlocked(const Gate* gate, Scope scope, std::optional<int>* out) {
  auto job = [gate] { return gate->pass(); };
  *out = co_await offload(std::move(job), scope);
}

TEST(WorkerPool, ACancelledWaitEndsAtOnceAndDropsTheLateResult) {
  Gate gate;
  asio::io_context io;
  Scope scope;
  std::optional<int> result = 7;
  spawn(io.get_executor(), waitBlocked(&gate, scope, &result));
  asio::post(io, [scope] { scope.cancel(); });
  io.run();  // returns although the job is still blocked
  EXPECT_FALSE(result.has_value());
  gate.open();
  WorkerPool::shared().waitIdle();
  EXPECT_EQ(0u, io.poll());  // the late result found nobody waiting
}

Task<void> throwing(std::string* message) {
  try {
    auto job = []() -> int { throw std::runtime_error("job failed"); };
    co_await offload(std::move(job));
  } catch (const std::runtime_error& e) {
    *message = e.what();
  }
}

TEST(WorkerPool, AJobsExceptionIsThrownToTheWaitingTask) {
  asio::io_context io;
  std::string message;
  spawn(io.get_executor(), throwing(&message));
  io.run();
  EXPECT_EQ("job failed", message);
}

TEST(WorkerPool, RunsNoMoreThreadsThanItsBoundAndQueuesTheRest) {
  WorkerPool pool(2);
  Gate gate;
  std::atomic<int> started{0};
  std::promise<void> third;
  for (int i = 0; i < 2; ++i) {
    pool.submit([&] {
      ++started;
      gate.pass();
    });
  }
  pool.submit([&] { third.set_value(); });
  auto done = third.get_future();
  // Both threads hold the gate; the third job waits for one of them.
  while (started.load() < 2) std::this_thread::yield();
  EXPECT_EQ(std::future_status::timeout, done.wait_for(std::chrono::milliseconds(0)));
  gate.open();
  done.wait();
  gate.open();
  pool.waitIdle();
}

Task<void> readOnTheLoop(int fd) {
  requireOffLoop("read");
  char c;
  (void)::read(fd, &c, 1);
  co_return;
}

TEST(WorkerPoolDeathTest, ABlockingCallOnTheLoopStopsTheProgram) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");  // the pool's threads may be running
  EXPECT_DEATH(
      {
        asio::io_context io;
        spawn(io.get_executor(), readOnTheLoop(0));
        io.run();
      },
      "internal error: read on the event loop thread");
}

// Deadline: a limit that passes cancels its scope (or runs its callback); one disarmed, re-armed
// or dropped does not. The
// order of timers is the clock: the 1 ms limits would pass before the 20 ms one that ends the run.
TEST(Deadline, CancelsItsScopeWhenTheLimitPassesAndNotOnceDisarmedOrReArmed) {
  asio::io_context io;
  Scope passed, disarmed, reArmed, end;
  Deadline a(io.get_executor(), passed, std::chrono::milliseconds(1));
  Deadline b(io.get_executor(), disarmed, std::chrono::milliseconds(1));
  b.disarm();
  Deadline c(io.get_executor(), reArmed, std::chrono::milliseconds(1));
  c.arm(std::chrono::hours(1));
  int expired = 0;
  int dropped = 0;
  Deadline callback(io.get_executor(), std::chrono::milliseconds(1), [&] { ++expired; });
  {
    Deadline gone(io.get_executor(), std::chrono::milliseconds(1), [&] { ++dropped; });
  }
  Deadline last(io.get_executor(), end, std::chrono::milliseconds(20));
  auto stop = end.onCancel([&] { io.stop(); });
  io.run();
  EXPECT_TRUE(passed.cancelled());
  EXPECT_TRUE(a.expired());
  EXPECT_FALSE(disarmed.cancelled());
  EXPECT_FALSE(b.expired());
  EXPECT_FALSE(reArmed.cancelled());
  EXPECT_EQ(1, expired);
  EXPECT_EQ(0, dropped);  // a limit never outlives the work it bounds
}

}  // namespace
}  // namespace vexlin
