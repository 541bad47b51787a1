#include "base/directions.h"

#include <gtest/gtest.h>

#include <stdexcept>

namespace vexlin {
namespace {

// A direction that runs until the stream is cancelled, as a read on a closed socket would.
Task<void> untilCancelled(Scope stream, bool* ended) {
  co_await stream.wait();
  *ended = true;
}

Task<void> throwing() {
  co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
  throw std::runtime_error("direction failed");
}

Task<void> returning() { co_return; }

Task<void> relay(Scope stream, Task<void> first, bool* otherEnded, bool* relayEnded) {
  Task<void> other = untilCancelled(stream, otherEnded);
  co_await runBothDirections(stream, std::move(first), std::move(other));
  *relayEnded = true;
}

// However the first direction ends, the stream is cancelled and the relay returns once the other
// has ended too; a direction that throws must not leave the relay waiting for ever.
TEST(RunBothDirections, TheFirstEndCancelsTheStreamEvenWhenItThrows) {
  struct Case {
    const char* name;
    Task<void> (*first)();
  } cases[] = {{"returns", returning}, {"throws", throwing}};
  for (const auto& c : cases) {
    asio::io_context io;
    Scope stream;
    bool otherEnded = false;
    bool relayEnded = false;
    spawn(io.get_executor(), relay(stream, c.first(), &otherEnded, &relayEnded));
    io.run();
    EXPECT_TRUE(stream.cancelled()) << c.name;
    EXPECT_TRUE(otherEnded) << c.name;
    EXPECT_TRUE(relayEnded) << c.name;
  }
}

Task<void> watchedRelay(Scope stream, bool* ends) {
  Task<void> one = untilCancelled(stream, &ends[0]);
  Task<void> other = untilCancelled(stream, &ends[1]);
  Task<void> watch = throwing();
  co_await runBothDirections(stream, std::move(one), std::move(other), std::move(watch));
  ends[2] = true;
}

TEST(RunBothDirections, AWatchThatEndsEndsBothDirections) {
  asio::io_context io;
  Scope stream;
  bool ends[3] = {};
  spawn(io.get_executor(), watchedRelay(stream, ends));
  io.run();
  EXPECT_TRUE(ends[0]);
  EXPECT_TRUE(ends[1]);
  EXPECT_TRUE(ends[2]);
}

}  // namespace
}  // namespace vexlin
