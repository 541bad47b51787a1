// `vexlin demo` as a user runs it: the test build of the program serving on loopback.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <string>

#include "support/held_port.h"
#include "support/subprocess.h"

namespace vexlin {
namespace {

using test::Stream;
using test::Subprocess;
using test::SubprocessOptions;
using test::TempDir;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// No token anywhere: the demo app needs no account.
SubprocessOptions withoutAccount(const TempDir& home) {
  SubprocessOptions options;
  options.setEnv = {{"HOME", home.path()}, {"XDG_CONFIG_HOME", home / "config"}};
  options.unsetEnv = {"VEXLIN_CONFIG", "VEXLIN_TOKEN", "VEXLIN_TEST_SERVER"};
  return options;
}

// Connects to address:port; the port is bound right after the "Demo app:" line is written, so
// a refused connection is tried again at once while the program is still running.
bool connectToDemo(boost::asio::ip::tcp::socket& socket, const char* address, std::uint16_t port) {
  for (int attempt = 0; attempt < 100000; ++attempt) {
    boost::system::error_code ec;
    socket.close(ec);
    socket.connect({boost::asio::ip::make_address(address), port}, ec);
    if (!ec) return true;
    if (ec != boost::asio::error::connection_refused) return false;
  }
  return false;
}

TEST(DemoCommand, ServesOnLoopbackUntilCtrlCAndExitsWithZero) {
  TempDir home;
  // The port is named on the command line: held for the demo app, which binds it.
  test::HeldTcpPort held;
  ASSERT_TRUE(held.held());
  std::uint16_t port = held.port();
  Subprocess demo(test::testBinary(), {"demo", "--port", std::to_string(port)},
                  withoutAccount(home));
  std::string line = "Demo app: http://localhost:" + std::to_string(port) + "\n";
  ASSERT_TRUE(demo.waitFor(line, Stream::Out)) << demo.err();

  boost::asio::io_context io;
  boost::asio::ip::tcp::socket socket(io);
  ASSERT_TRUE(connectToDemo(socket, "127.0.0.1", port));
  std::string request =
      "GET /api/echo?from=e2e HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n";
  boost::asio::write(socket, boost::asio::buffer(request));
  std::string answer;
  boost::system::error_code ec;
  boost::asio::read(socket, boost::asio::dynamic_buffer(answer), ec);
  EXPECT_THAT(answer, StartsWith("HTTP/1.1 200 OK\r\n"));
  EXPECT_THAT(answer, HasSubstr("\r\nContent-Type: application/json\r\n"));
  EXPECT_THAT(answer,
              HasSubstr(R"({"body":"","method":"GET","path":"/api/echo?from=e2e","time":")"));

  // Bound to 127.0.0.1 alone: another loopback address of the machine finds no listener.
  boost::asio::ip::tcp::socket other(io);
  other.connect({boost::asio::ip::make_address("127.0.0.2"), port}, ec);
  EXPECT_EQ(boost::asio::error::connection_refused, ec);

  demo.interrupt();
  EXPECT_EQ(0, demo.wait());
  EXPECT_EQ(line, demo.out());
  EXPECT_EQ("", demo.err());
}

TEST(DemoCommand, PortInUseFailsAfterTheDemoLine) {
  TempDir home;
  boost::asio::io_context io;
  boost::asio::ip::tcp::acceptor taken(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
  auto port = std::to_string(taken.local_endpoint().port());
  auto result =
      test::runProgram(test::testBinary(), {"demo", "--port", port}, withoutAccount(home));
  EXPECT_EQ(1, result.status);
  EXPECT_EQ("Demo app: http://localhost:" + port + "\n", result.out);
  EXPECT_EQ("vexlin: listen tcp 127.0.0.1:" + port + ": bind: Address already in use\n",
            result.err);
}

}  // namespace
}  // namespace vexlin
