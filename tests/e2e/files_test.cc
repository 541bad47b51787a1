// `vexlin files` as a user runs it: the start checks, and a share published through the fake
// tunnel server whose local server the test visits directly.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <string>

#include "support/fake_tunnel_server.h"
#include "support/subprocess.h"

namespace vexlin {
namespace {

using test::FakeTunnelServer;
using test::Stream;
using test::Subprocess;
using test::SubprocessOptions;
using test::TempDir;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Runs the `files` command as a child process whose environment points it at a FakeTunnelServer
// and keeps its home and configuration directories inside a TempDir. VEXLIN_CONFIG is unset so
// that a value in the shell running the tests does not reach the child. The failure test runs the
// command to its end and compares its status and both outputs. The sharing test plays the server's
// part step by step: it takes the control connection, reads the open message, answers ready, then
// learns the local port from the printed line and sends plain HTTP requests to it.
SubprocessOptions environmentFor(const FakeTunnelServer& server, const TempDir& home) {
  SubprocessOptions options;
  options.setEnv = {{"VEXLIN_TEST_SERVER", server.url()},
                    {"VEXLIN_TOKEN", server.token()},
                    {"HOME", home.path()},
                    {"XDG_CONFIG_HOME", home / "config"}};
  options.unsetEnv = {"VEXLIN_CONFIG"};
  return options;
}

TEST(FilesCommand, StartFailuresPrintOneErrorLineAndNothingElse) {
  FakeTunnelServer server;
  TempDir home;
  // This file exists, so its case gets past the lookup and fails for not being a directory;
  // "missing" is never created and fails in the lookup itself.
  test::writeFile(home / "plain.txt", "x");
  struct Case {
    std::vector<std::string> args;
    std::string error;
  } cases[] = {
      {{"files"}, "directory required"},
      {{"files", "--name", "share"}, "directory required"},
      {{"files", home / "plain.txt"}, "target must be a directory"},
      {{"files", home / "missing"}, "stat " + (home / "missing") + ": No such file or directory"},
  };
  for (const auto& c : cases) {
    auto result = test::runProgram(test::testBinary(), c.args, environmentFor(server, home));
    EXPECT_EQ(1, result.status) << c.error;
    EXPECT_EQ("", result.out) << c.error;
    // Equality on the whole text, not a substring: a second line or a usage text after the error
    // would fail here.
    EXPECT_EQ("vexlin: " + c.error + "\n", result.err);
  }
  EXPECT_TRUE(server.attempts().empty());  // nothing was started
}

// One GET on a fresh connection to the share's local server; the whole answer.
std::string get(std::uint16_t port, const std::string& path) {
  boost::asio::io_context io;
  boost::asio::ip::tcp::socket socket(io);
  socket.connect({boost::asio::ip::make_address("127.0.0.1"), port});
  std::string request = "GET " + path + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
  boost::asio::write(socket, boost::asio::buffer(request));
  std::string answer;
  // The request asks for Connection: close, so this read runs until the server ends the
  // connection. That end arrives as an error, which ec takes; the overload without it would throw
  // after a complete answer.
  boost::system::error_code ec;
  boost::asio::read(socket, boost::asio::dynamic_buffer(answer), ec);
  return answer;
}

TEST(FilesCommand, SharesADirectoryUntilCtrlCAndExitsWithZero) {
  FakeTunnelServer server;
  TempDir home;
  test::writeFile(home / "work/shared/notes.txt", "hello");
  SubprocessOptions options = environmentFor(server, home);
  // "shared/" is resolved against this directory, so the output must name work/shared under the
  // temporary home, without the trailing slash.
  options.workDir = home / "work";
  Subprocess files(test::testBinary(), {"files", "shared/", "--name", "docs"}, options);

  auto control = server.nextControl();
  ASSERT_TRUE(control.has_value()) << files.err();
  auto open = control->readMessage();
  ASSERT_TRUE(open.has_value());
  EXPECT_EQ("{\"endpoint\":\"\",\"name\":\"docs\",\"op\":\"open\",\"type\":\"http\"}\n",
            open->data);
  ASSERT_TRUE(control->sendReady("https://docs.tunnel.test"));
  ASSERT_TRUE(files.waitFor("\n", Stream::Out));
  ASSERT_TRUE(files.waitFor(" -> 127.0.0.1:", Stream::Out));
  ASSERT_TRUE(files.waitFor("\n", Stream::Out));  // the Forwarding line is whole

  // The relative argument is shown as the absolute path it resolved to.
  std::string sharing = "Sharing directory: " + (home / "work/shared") + "\n";
  // An assertion that ends the test, because the port is cut out of this same text next.
  ASSERT_THAT(files.out(),
              StartsWith(sharing + "Forwarding https://docs.tunnel.test -> 127.0.0.1:"));
  auto port = static_cast<std::uint16_t>(std::stoi(files.out().substr(files.out().rfind(':') + 1)));

  auto listing = get(port, "/");
  EXPECT_THAT(listing, StartsWith("HTTP/1.1 200 OK\r\n"));
  EXPECT_THAT(listing, HasSubstr("<pre>\n<a href=\"notes.txt\">notes.txt</a>\n</pre>\n"));
  auto file = get(port, "/notes.txt");
  EXPECT_THAT(file, StartsWith("HTTP/1.1 200 OK\r\n"));
  // The blank line that ends the headers is part of the match, so "hello" has to be the start of
  // the body.
  EXPECT_THAT(file, HasSubstr("\r\n\r\nhello"));

  files.interrupt();
  EXPECT_EQ(0, files.wait());
  EXPECT_EQ("", files.err());
  // The share's server went with the session.
  boost::asio::io_context io;
  boost::asio::ip::tcp::socket socket(io);
  boost::system::error_code ec;
  // The port is tried only after wait() has seen the child exit; the error_code overload turns the
  // refusal into a value to compare instead of an exception.
  socket.connect({boost::asio::ip::make_address("127.0.0.1"), port}, ec);
  EXPECT_EQ(boost::asio::error::connection_refused, ec);
}

}  // namespace
}  // namespace vexlin
