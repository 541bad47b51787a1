// The server's fixed limits, each shortened in the tests' build of the server: what a limit
// bounds ends once it has passed. Each wait here gives up after a few seconds, so a server
// without the limit fails the test quickly instead of holding it up.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <array>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <chrono>
#include <functional>

#include "fixed_limits.h"
#include "server_harness.h"

namespace vexlin::test {
namespace {

using ::testing::StartsWith;

constexpr std::chrono::seconds kGiveUp{5};

// Reads the connection's raw bytes, answering nothing (no pong, no close frame), until the
// server ends it; false when it is still open after kGiveUp. `alsoOpen`, a connection with work
// of its own pending on `io`, is closed after.
bool serverEnds(asio::io_context& io, tcp::socket& socket, tcp::socket* alsoOpen = nullptr) {
  bool ended = false;
  std::array<char, 4096> buffer;
  std::function<void()> readMore = [&] {
    socket.async_read_some(asio::buffer(buffer), [&](boost::system::error_code ec, std::size_t) {
      if (ec) {
        ended = true;
        io.stop();
        return;
      }
      readMore();
    });
  };
  readMore();
  io.restart();
  io.run_for(kGiveUp);
  const bool result = ended;
  boost::system::error_code ignored;
  socket.close(ignored);  // the pending read completes, and nothing refers to this frame after
  if (alsoOpen) alsoOpen->close(ignored);
  io.restart();
  io.run();
  return result;
}

TEST(ServerLimitsTest, AControlConnectionWithoutItsOpenRequestIsClosed) {
  ServerProcess server({}, "openRequest=300ms");
  asio::io_context io;
  auto opened = openWebSocket(io, server.port(), "/_control", kTokenA);
  ASSERT_TRUE(opened.ws) << opened.status;
  EXPECT_TRUE(serverEnds(io, opened.ws->next_layer()));
}

TEST(ServerLimitsTest, AControlConnectionThatAnswersNoPingIsClosed) {
  ServerProcess server({}, "idle=600ms");
  asio::io_context io;
  Tunnel tunnel = openTunnel(io, server.port(), kTokenA, "http", "quiet");
  ASSERT_TRUE(tunnel.control);
  EXPECT_TRUE(serverEnds(io, tunnel.control->next_layer()));
}

TEST(ServerLimitsTest, ARefusedClientThatNeverAnswersTheCloseIsCutOff) {
  ServerProcess server({}, "handshake=300ms");
  asio::io_context io;
  auto opened = openWebSocket(io, server.port(), "/_control", kTokenA);
  ASSERT_TRUE(opened.ws) << opened.status;
  opened.ws->text(true);
  opened.ws->write(asio::buffer(std::string("{")));  // refused with 4000, then the close waits
  EXPECT_TRUE(serverEnds(io, opened.ws->next_layer()));
}

TEST(ServerLimitsTest, AControlMessageOverTheLimitIsRefusedWith1009) {
  ServerProcess server({}, "controlMessage=1024");
  asio::io_context io;
  // A well-formed open request, only too long: its name is the one thing wrong with it.
  const std::string request =
      R"({"endpoint":"","name":")" + std::string(1100, 'a') + R"(","op":"open","type":"http"})";
  EXPECT_THAT(openWith(io, server.port(), kTokenA, request), StartsWith("close 1009"));
}

TEST(ServerLimitsTest, AStreamWhoseClientAnswersNoPingIsClosed) {
  ServerProcess server({}, "idle=600ms");
  asio::io_context io;
  OpenStream stream = openTcpStream(io, server.port(), kTokenA, "quiet-stream");
  ASSERT_TRUE(stream.data);
  // The control connection answers the server's pings (Beast does while a read is pending), so
  // only the silent data connection reaches the limit.
  boost::beast::flat_buffer buffer;
  stream.tunnel.control->async_read(buffer, [](boost::system::error_code, std::size_t) {});
  EXPECT_TRUE(serverEnds(io, stream.data->next_layer(), &stream.tunnel.control->next_layer()));
}

TEST(ServerLimitsTest, TheTestLimitsAreReadWhole) {
  struct Case {
    const char* text;
    const char* error;  // empty: accepted
  } cases[] = {
      {"", ""},
      {"openRequest=300ms,idle=2s,controlMessage=1024", ""},
      {"idle=2m", "limit idle: not a duration (like 250ms or 2s): \"2m\""},
      {"idle=", "limit idle: not a duration (like 250ms or 2s): \"\""},
      {"idle", "limit idle: not a duration (like 250ms or 2s): \"\""},
      {"speed=1s", "no limit named \"speed\""},
      {"controlMessage=1k", "limit controlMessage: not a count: \"1k\""},
      {"metricsSpacing=100ms,metricsScrapes=2", ""},
  };
  for (const Case& c : cases) {
    auto limits = server::parseLimits(c.text);
    if (*c.error == '\0') {
      EXPECT_TRUE(limits) << c.text;
    } else {
      ASSERT_FALSE(limits) << c.text;
      EXPECT_EQ(c.error, limits.error().message()) << c.text;
    }
  }
  auto limits = server::parseLimits("openRequest=300ms,idle=2s,controlMessage=1024");
  ASSERT_TRUE(limits);
  EXPECT_EQ(std::chrono::milliseconds(300), limits->openRequest);
  EXPECT_EQ(std::chrono::seconds(2), limits->idle);
  EXPECT_EQ(1024u, limits->controlMessage);
  EXPECT_EQ(server::Limits{}.handshake, limits->handshake);
  limits = server::parseLimits("metricsSpacing=100ms,metricsScrapes=2");
  ASSERT_TRUE(limits);
  EXPECT_EQ(std::chrono::milliseconds(100), limits->metrics.spacing);
  EXPECT_EQ(2u, limits->metrics.scrapes);
}

}  // namespace
}  // namespace vexlin::test
