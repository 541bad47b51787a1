/*
 * Dials real loopback listeners and checks the connected socket, the error texts and the
 * recognition of IP literals. Each dial is a task that runTask drives on a local io_context, with
 * a deadline ten seconds ahead that bounds a stuck connect. Socket options are read back from the
 * kernel through the native handle, so the checks see what was really applied.
 */
#include "net/dial.h"

#include <gtest/gtest.h>
#include <netinet/tcp.h>

#include <boost/asio/io_context.hpp>

#include "net/frames_util.h"

namespace vexlin::net {
namespace {

using test::runTask;
using tcp = asio::ip::tcp;

// The value starts at -1, so a failed getsockopt, which leaves it untouched, cannot match an
// expected option.
int intOption(tcp::socket& socket, int level, int name) {
  int value = -1;
  socklen_t size = sizeof value;
  getsockopt(socket.native_handle(), level, name, &value, &size);
  return value;
}

TEST(Dial, ConnectsByNameOrAddressWithNoDelayAndTheGivenKeepAlive) {
  struct Case {
    const char* host;
    KeepAlive keepAlive;
  } cases[] = {
      {"127.0.0.1", {std::chrono::seconds(15), std::chrono::seconds(15), 9}},
      {"localhost", {std::chrono::seconds(30), std::chrono::seconds(15), 9}},
  };
  for (const auto& c : cases) {
    asio::io_context io;
    // Port 0 lets the kernel pick a free port, which is read back below. The acceptor already
    // listens, so the connect completes from the backlog without an accept call.
    tcp::acceptor acceptor(io, {asio::ip::make_address("127.0.0.1"), 0});
    const std::string port = std::to_string(acceptor.local_endpoint().port());
    auto socket = runTask(
        io, dialTcp(c.host, port, c.keepAlive, Clock::now() + std::chrono::seconds(10), Scope()));
    ASSERT_TRUE(socket) << c.host << ": " << socket.error().message();
    EXPECT_EQ(socket->remote_endpoint().port(), acceptor.local_endpoint().port());
    EXPECT_EQ(intOption(*socket, IPPROTO_TCP, TCP_NODELAY), 1);
    EXPECT_EQ(intOption(*socket, SOL_SOCKET, SO_KEEPALIVE), 1);
    EXPECT_EQ(intOption(*socket, IPPROTO_TCP, TCP_KEEPIDLE), c.keepAlive.idle.count());
    EXPECT_EQ(intOption(*socket, IPPROTO_TCP, TCP_KEEPINTVL), c.keepAlive.interval.count());
    EXPECT_EQ(intOption(*socket, IPPROTO_TCP, TCP_KEEPCNT), c.keepAlive.count);
  }
}

TEST(Dial, FailuresCarryTheSocketLayersText) {
  asio::io_context io;
  Scope cancelled;
  cancelled.cancel();
  std::uint16_t freePort;
  {
    // The inner block closes the acceptor, leaving a port with no listener, so a connect there is
    // refused.
    tcp::acceptor acceptor(io, {asio::ip::make_address("127.0.0.1"), 0});
    freePort = acceptor.local_endpoint().port();
  }
  struct Case {
    std::string port;
    Scope scope;
    const char* message;
  } cases[] = {
      {std::to_string(freePort), Scope(), "Connection refused"},
      {std::to_string(freePort), cancelled, "Operation canceled"},
  };
  // Both cases dial the same closed port; only the cancelled scope turns the refusal into
  // "Operation canceled".
  for (const auto& c : cases) {
    auto socket = runTask(io, dialTcp("127.0.0.1", c.port, KeepAlive{},
                                      Clock::now() + std::chrono::seconds(10), c.scope));
    ASSERT_FALSE(socket);
    EXPECT_EQ(socket.error().message(), c.message);
  }
}

// Brackets belong to URL syntax and a dotted address needs four parts, so "[::1]" and "1.2.3" are
// not literals.
TEST(Dial, IpLiterals) {
  struct Case {
    const char* host;
    bool literal;
  } cases[] = {
      {"127.0.0.1", true},  {"::1", true},    {"fe80::1", true},
      {"localhost", false}, {"[::1]", false}, {"1.2.3", false},
  };
  for (const auto& c : cases) EXPECT_EQ(isIpLiteral(c.host), c.literal) << c.host;
}

}  // namespace
}  // namespace vexlin::net
