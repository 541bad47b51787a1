// Stopping vexlin-server: no new connections, open streams get the drain time to finish, every
// WebSocket is told 1001 "server shutting down", and the server exits 0. A real client logs the
// reason and comes back when the server does.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include "server_harness.h"

namespace vexlin::test {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

OpenStream openStream(asio::io_context& io, ServerProcess& server,
                      const std::string& name = "drained") {
  return openTcpStream(io, server.port(), kTokenA, name);
}

TEST(ServerShutdownTest, OpenStreamFinishesDuringTheDrainThenClientsHear1001) {
  ServerProcess server;
  asio::io_context io;
  OpenStream s = openStream(io, server);
  ASSERT_TRUE(s.data);

  server.signal(SIGTERM);
  ASSERT_TRUE(server.process().waitFor("waiting up to 5s for 1 open stream(s)", Stream::Err))
      << server.process().err();
  // Nothing new is accepted: neither the listener nor the tunnel's port.
  boost::system::error_code ec;
  tcp::socket late(io);
  late.connect(loopback(server.port()), ec);
  EXPECT_EQ(asio::error::connection_refused, ec);
  tcp::socket lateVisitor(io);
  lateVisitor.connect(loopback(portOf(s.tunnel.url)), ec);
  EXPECT_EQ(asio::error::connection_refused, ec);
  // The open stream still carries bytes both ways.
  asio::write(*s.visitor, asio::buffer(std::string("still here")));
  EXPECT_EQ("still here", readMessage(*s.data));
  s.data->write(asio::buffer(std::string("so am I")));
  std::string back(7, '\0');
  asio::read(*s.visitor, asio::buffer(back));
  EXPECT_EQ("so am I", back);

  // The stream ends on its own; then the control connection is closed with 1001.
  s.visitor->close();
  EXPECT_FALSE(readMessage(*s.data));
  EXPECT_FALSE(readMessage(*s.tunnel.control));
  EXPECT_EQ(1001, s.tunnel.control->reason().code);
  EXPECT_EQ("server shutting down", std::string(s.tunnel.control->reason().reason.c_str()));
  EXPECT_EQ(0, server.process().wait());
  EXPECT_THAT(server.process().err(), Not(HasSubstr("still open")));
}

TEST(ServerShutdownTest, StreamStillOpenAfterTheDrainIsClosedWith1001) {
  ServerProcess server({"--drain", "1"});
  asio::io_context io;
  OpenStream s = openStream(io, server);
  ASSERT_TRUE(s.data);
  EXPECT_EQ(0, server.stop(SIGTERM));
  EXPECT_FALSE(readMessage(*s.data));
  EXPECT_EQ(1001, s.data->reason().code);
  EXPECT_FALSE(readMessage(*s.tunnel.control));
  EXPECT_EQ(1001, s.tunnel.control->reason().code);
  // The stream was cut: the visitor gets a reset, not the FIN of a transfer that ended.
  char byte;
  boost::system::error_code ec;
  s.visitor->read_some(asio::buffer(&byte, 1), ec);
  EXPECT_EQ(asio::error::connection_reset, ec) << ec.message();
  EXPECT_THAT(server.process().err(), HasSubstr("closing 1 stream(s) still open"));
}

// A stream that its client ends (a close frame, or the end of its connection) ends with a FIN
// after every byte; one whose data connection fails ends with a reset.
TEST(ServerShutdownTest, OnlyAStreamTheClientEndedEndsWithAFin) {
  ServerProcess server;
  asio::io_context io;
  struct Case {
    const char* name;
    void (*end)(WsClient& data);
    boost::system::error_code expected;
  } cases[] = {
      {"close-frame",
       [](WsClient& data) { data.close(boost::beast::websocket::close_code::normal); },
       asio::error::eof},
      {"connection-ends", [](WsClient& data) { data.next_layer().close(); }, asio::error::eof},
      {"connection-reset",
       [](WsClient& data) {
         data.next_layer().set_option(asio::socket_base::linger(true, 0));
         data.next_layer().close();
       },
       asio::error::connection_reset},
  };
  for (const Case& c : cases) {
    OpenStream s = openStream(io, server, c.name);
    ASSERT_TRUE(s.data);
    s.data->write(asio::buffer(std::string("last words")));
    std::string back(10, '\0');
    asio::read(*s.visitor, asio::buffer(back));
    EXPECT_EQ("last words", back);
    c.end(*s.data);
    char byte;
    boost::system::error_code ec;
    s.visitor->read_some(asio::buffer(&byte, 1), ec);
    EXPECT_EQ(c.expected, ec) << c.name << ": " << ec.message();
  }
}

TEST(ServerShutdownTest, ClientLogsTheCloseCodeAndReconnectsWhenTheServerIsBack) {
  ServerProcess server;
  TempDir home;
  SubprocessOptions options;
  options.unsetEnv = {"VEXLIN_CONFIG", "http_proxy", "HTTP_PROXY", "all_proxy", "ALL_PROXY"};
  options.setEnv = {{"VEXLIN_TEST_SERVER", server.url()},
                    {"VEXLIN_TOKEN", kTokenA},
                    {"HOME", home.path()},
                    {"XDG_CONFIG_HOME", home / "xdg"}};
  Subprocess client(testBinary(), {"http", "3000", "--name", "planned"}, options);
  ASSERT_TRUE(client.waitFor(" -> 3000\n", Stream::Out)) << client.err();

  EXPECT_EQ(0, server.stop(SIGTERM)) << server.process().err();
  ASSERT_TRUE(client.waitFor("Reconnecting in", Stream::Err)) << client.err();
  EXPECT_THAT(client.err(), HasSubstr("Connection lost (websocket: close 1001 (going away): "
                                      "server shutting down). Reconnecting in 1s"));
  EXPECT_THAT(client.err(), Not(HasSubstr("1006")));

  server.restart();
  ASSERT_TRUE(server.process().waitFor("tunnel planned (http)", Stream::Err))
      << server.process().err() << client.err();
  client.interrupt();
  EXPECT_EQ(0, client.wait());
  EXPECT_EQ(0, server.stop(SIGTERM));
}

}  // namespace
}  // namespace vexlin::test
