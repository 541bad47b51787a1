/*
 * Runs acceptLoop as a coroutine on a single-threaded io_context and checks how it ends. Each test
 * spawns runLoop, drives the context, then inspects the error code and the flag that the coroutine
 * wrote through pointers. Those locals must therefore outlive the run.
 */
#include "base/accept_loop.h"

#include <gtest/gtest.h>

#include <boost/asio/ip/address.hpp>

#include "base/listen.h"

namespace vexlin {
namespace {

using asio::ip::tcp;

Task<void> connectTo(std::uint16_t port) {
  tcp::socket socket(co_await asio::this_coro::executor);
  tcp::endpoint where(asio::ip::make_address("127.0.0.1"), port);
  co_await socket.async_connect(where, kAwait);
}

// The scope is taken by value, yet a cancel on the test's own Scope must end the loop, so copies
// have to share their cancelled state.
Task<void> runLoop(tcp::acceptor* listener, Scope scope, std::function<void(tcp::socket)> onAccept,
                   AcceptOptions options, boost::system::error_code* result, bool* ended) {
  *result = co_await acceptLoop(*listener, scope, onAccept, options);
  *ended = true;
}

TEST(AcceptLoop, HandsOverEachConnectionAndEndsQuietlyOnCancel) {
  asio::io_context io;
  // Port 0 lets the system pick a free port, which is read back below for the clients.
  auto listener =
      listenOn(io.get_executor(), tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  ASSERT_TRUE(listener.has_value());
  auto port = listener->local_endpoint().port();
  Scope scope;
  int accepted = 0;
  std::function<void(tcp::socket)> onAccept = [&](tcp::socket) {
    if (++accepted == 3) scope.cancel();
  };
  // Starts as an error so that the final success check proves the loop stored its result.
  boost::system::error_code result = asio::error::eof;
  bool ended = false;
  spawn(io.get_executor(), runLoop(&*listener, scope, onAccept, {}, &result, &ended));
  for (int i = 0; i < 3; ++i) spawn(io.get_executor(), connectTo(port));
  // Returns only once no work is left, so a loop that ignored the cancel would hang here.
  io.run();
  EXPECT_EQ(3, accepted);
  EXPECT_TRUE(ended);
  EXPECT_FALSE(result) << result.message();
  EXPECT_FALSE(listener->is_open());  // cancelling closed it
}

TEST(AcceptLoop, ALastingFailureEndsItUnlessEveryFailurePasses) {
  EXPECT_TRUE(temporaryAcceptFailure(asio::error::no_descriptors));
  EXPECT_FALSE(temporaryAcceptFailure(asio::error::bad_descriptor));
  asio::io_context io;
  tcp::acceptor closed(io);  // never opened: every accept fails at once
  Scope scope;
  boost::system::error_code result;
  bool ended = false;
  std::function<void(tcp::socket)> ignore = [](tcp::socket) {};
  spawn(io.get_executor(), runLoop(&closed, scope, ignore, {}, &result, &ended));
  io.run();
  EXPECT_TRUE(ended);
  EXPECT_EQ(asio::error::bad_descriptor, result);

  // A server's loop waits and tries again instead; it ends only with its scope.
  asio::io_context io2;
  tcp::acceptor closed2(io2);
  Scope serverScope;
  bool serverEnded = false;
  AcceptOptions keep{.pause = std::chrono::milliseconds(1), .everyFailurePasses = true};
  spawn(io2.get_executor(), runLoop(&closed2, serverScope, ignore, keep, &result, &serverEnded));
  // Each run_one blocks until one handler has run; the 1 ms pause keeps these rounds short.
  for (int i = 0; i < 3; ++i) io2.run_one();  // a few failed rounds, and still running
  EXPECT_FALSE(serverEnded);
  serverScope.cancel();
  io2.run();
  EXPECT_TRUE(serverEnded);
}

}  // namespace
}  // namespace vexlin
