// The whole loop on loopback: the real vexlin program, the real vexlin-server, local services
// of the test's own, and visitors. Each test starts the server on a port of the system's
// choosing and points the test build of the program at it.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <poll.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/write.hpp>
#include <iostream>
#include <thread>

#include "base/asio.h"
#include "server_harness.h"
#include "support/local_targets.h"

namespace vexlin::test {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// ---- Local services on a loop thread of their own ----

Task<void> echoConnection(tcp::socket socket) {
  // The array lives in the coroutine frame, so it stays valid while the read or the write is
  // suspended.
  char buffer[16384];
  for (;;) {
    auto [ec, n] = co_await socket.async_read_some(asio::buffer(buffer), kAwait);
    // The bytes are sent back before the read's error is looked at, so a read that gave both would
    // still be echoed in full.
    if (n > 0) {
      auto [writeError, written] =
          co_await asio::async_write(socket, asio::buffer(buffer, n), kAwait);
      if (writeError) break;
    }
    // The visitor's end of stream arrives here as an error too. Leaving the loop ends the
    // coroutine, and the socket, which it owns by value, closes with it.
    if (ec) break;
  }
}

// Answers every request with a body naming its request line.
Task<void> helloConnection(tcp::socket socket) {
  std::string head;
  // Reading stops once the blank line after the headers is in `head`. The string may then hold
  // bytes beyond it, which does no harm because just the first line is used; a request body is
  // never waited for.
  auto [ec, n] =
      co_await asio::async_read_until(socket, asio::dynamic_buffer(head), "\r\n\r\n", kAwait);
  if (ec) co_return;
  // For "GET /a HTTP/1.1" the body becomes "hello, GET /a HTTP/1.1". The line end is sure to be
  // found, since the read above succeeded only by finding one.
  std::string body = "hello, " + head.substr(0, head.find("\r\n"));
  // The service answers one request per connection: the header announces the close, and the socket
  // closes when this coroutine returns.
  std::string answer = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) +
                       "\r\nConnection: close\r\n\r\n" + body;
  co_await asio::async_write(socket, asio::buffer(answer), kAwait);
}

// Takes connections until accepting fails, and gives each one a coroutine of its own, so a slow
// visitor does not hold up the next. It keeps only a pointer, so the acceptor has to outlive the
// loop.
Task<void> acceptLoop(tcp::acceptor* acceptor, bool http) {
  for (;;) {
    auto [ec, socket] = co_await acceptor->async_accept(kAwait);
    if (ec) co_return;
    // The executor is fetched in a statement of its own because the order in which call arguments
    // are evaluated is not fixed: within the spawn call, the socket might already have been moved
    // from.
    auto executor = socket.get_executor();
    if (http)
      spawn(executor, helloConnection(std::move(socket)));
    else
      spawn(executor, echoConnection(std::move(socket)));
  }
}

// Sends each datagram back to the address it came from. One buffer and one `from` are enough
// because the answer is awaited before the next receive. A failed send is ignored and just loses
// that datagram, while a failed receive ends the loop.
Task<void> udpEchoLoop(udp::socket* socket) {
  // 65536 bytes is more than a UDP payload can be, so no datagram is cut short.
  std::vector<char> buffer(65536);
  udp::endpoint from;
  for (;;) {
    auto [ec, n] = co_await socket->async_receive_from(asio::buffer(buffer), from, kAwait);
    if (ec) co_return;
    co_await socket->async_send_to(asio::buffer(buffer.data(), n), from, kAwait);
  }
}

class LocalServices {
 public:
  // Both acceptors listen before the constructor returns, so a port read afterwards takes
  // connections at once, even if the thread has not yet run; the system queues them.
  LocalServices() : guard_(io_.get_executor()) {
    // Port 0 lets the system choose a free port, so tests running side by side do not collide. The
    // chosen number is read back by the port methods.
    tcpEcho_.open(tcp::v4());
    tcpEcho_.bind(tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    tcpEcho_.listen();
    http_.open(tcp::v4());
    http_.bind(tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    http_.listen();
    spawn(io_.get_executor(), acceptLoop(&tcpEcho_, false));
    spawn(io_.get_executor(), acceptLoop(&http_, true));
    spawn(io_.get_executor(), udpEchoLoop(&udpEcho_));
    // The thread starts last, when the sockets are open and the loops are spawned, so none of that
    // setup shares io_ with a second thread.
    thread_ = std::thread([this] { io_.run(); });
  }
  ~LocalServices() {
    // stop() makes run() return although the guard and the waiting accepts still count as work.
    // The join must follow before any member goes: destroying a joinable std::thread would end the
    // whole test program.
    io_.stop();
    thread_.join();
  }
  std::string tcpEchoPort() const { return std::to_string(tcpEcho_.local_endpoint().port()); }
  std::string httpPort() const { return std::to_string(http_.local_endpoint().port()); }
  std::string udpEchoPort() const { return std::to_string(udpEcho_.local_endpoint().port()); }

 private:
  asio::io_context io_;
  // Keeps run() from returning when there is nothing to do; only stop() ends it.
  asio::executor_work_guard<asio::io_context::executor_type> guard_;
  tcp::acceptor tcpEcho_{io_};
  tcp::acceptor http_{io_};
  // Bound right here, so it already has its port when the constructor body spawns the echo loop.
  udp::socket udpEcho_{io_, udp::endpoint(asio::ip::make_address("127.0.0.1"), 0)};
  std::thread thread_;
};

// ---- Visitors ----

std::string hostOf(const std::string& url) {
  std::size_t start = url.find("://") + 3;
  return url.substr(start, url.find('/', start) - start);
}

// A GET through an http tunnel's public address (Host names the tunnel; no DNS needed).
std::string visit(std::uint16_t serverPort, const std::string& url, const std::string& path,
                  const std::string& extraHeaders = "") {
  // `extraHeaders` goes in as it stands, so each header in it must bring its own "\r\n", like
  // "Range: bytes=100-109\r\n".
  return httpExchange(serverPort, "GET " + path + " HTTP/1.1\r\nHost: " + hostOf(url) + "\r\n" +
                                      extraHeaders + "Connection: close\r\n\r\n");
}

// One datagram, waiting at most the safety limit for it.
std::optional<std::string> receiveDatagram(udp::socket& socket) {
  pollfd p{socket.native_handle(), POLLIN, 0};
  // A timeout (0) and a poll error (-1) both give nullopt. That never equals an expected datagram,
  // so a lost one fails the comparison instead of blocking the test in receive_from.
  if (::poll(&p, 1, 30000) != 1) return std::nullopt;
  std::string datagram(65536, '\0');
  udp::endpoint from;
  std::size_t n = socket.receive_from(asio::buffer(datagram), from);
  // Cut down to the bytes received, so that comparing strings also compares the datagram's length.
  datagram.resize(n);
  return datagram;
}

// Gives each test a server, local services and an empty home directory of its own. Tests start the
// program with client() when it should keep running, or with runClient() when it should end by
// itself, and learn a tunnel's public address from forwarded().
class TunnelEndToEndTest : public ::testing::Test {
 protected:
  // TearDown comes before the members are destroyed, so the server's and the clients' output can
  // still be shown for a failed test.
  void TearDown() override {
    if (HasFailure()) showOutputs(server_, clients_);
  }

  SubprocessOptions clientOptions(const std::string& token) const {
    SubprocessOptions options;
    // Tokens, configuration and proxies from the developer's own shell would change what the
    // program does, so they are taken out of its environment.
    options.unsetEnv = {"VEXLIN_TOKEN", "VEXLIN_CONFIG", "http_proxy", "https_proxy",
                        "HTTPS_PROXY",  "HTTP_PROXY",    "all_proxy",  "ALL_PROXY"};
    // HOME and XDG_CONFIG_HOME point into the temporary directory, which keeps the user's real
    // configuration out of the tests.
    options.setEnv = {{"VEXLIN_TEST_SERVER", server_.url()},
                      {"HOME", home_.path()},
                      {"XDG_CONFIG_HOME", home_ / "xdg"}};
    // An empty token leaves the variable out altogether; the auth test needs that, as it passes
    // its token on the command line.
    if (!token.empty()) options.setEnv["VEXLIN_TOKEN"] = token;
    return options;
  }

  // Starts the program and returns while it runs. The vector holds pointers, so the reference
  // stays valid when a later client makes the vector grow.
  Subprocess& client(const std::vector<std::string>& args, const std::string& token = kTokenA) {
    clients_.push_back(std::make_unique<Subprocess>(testBinary(), args, clientOptions(token)));
    return *clients_.back();
  }

  // Runs the program to its end and gives its status and output. A command that stays up until it
  // is interrupted belongs in client() instead.
  RunResult runClient(const std::vector<std::string>& args, const std::string& token = kTokenA) {
    return runProgram(testBinary(), args, clientOptions(token));
  }

  // Waits for the "Forwarding URL -> target" line of `target` and gives the URL.
  std::string forwarded(Subprocess& process, const std::string& target) {
    // The arrow before and the newline after pin down the whole target, so waiting for 3000 is not
    // satisfied by 13000 or 30001.
    std::string tail = " -> " + target + "\n";
    if (!process.waitFor(tail, Stream::Out)) {
      ADD_FAILURE() << "no Forwarding line for " << target << "\n" << process.err();
      return "";
    }
    const std::string& out = process.out();
    std::size_t end = out.find(tail);
    // Searching backwards from the target finds the start of the same line, even when the program
    // has printed lines for other tunnels before it, as `start` does.
    std::size_t start = out.rfind("Forwarding ", end);
    EXPECT_NE(std::string::npos, start) << out;
    return out.substr(start + 11, end - start - 11);
  }

  // Members are destroyed from the last to the first, so the clients go before the local services
  // and the server they are connected to.
  ServerProcess server_;
  TempDir home_;
  LocalServices local_;
  // Never run: the visitors' sockets need a context to exist, but use only blocking calls.
  asio::io_context io_;
  std::vector<std::unique_ptr<Subprocess>> clients_;
};

TEST_F(TunnelEndToEndTest, HttpRequestReachesTheLocalServerAndComesBack) {
  auto& tunnel = client({"http", local_.httpPort(), "--name", "web"});
  std::string url = forwarded(tunnel, local_.httpPort());
  EXPECT_EQ("http://web.localhost:" + std::to_string(server_.port()) + "/", url);
  // The second path shows that the query string reaches the local service unchanged.
  for (std::string path : {"/", "/a/b?c=d"}) {
    auto answer = visit(server_.port(), url, path);
    EXPECT_EQ(200, statusOf(answer)) << answer;
    EXPECT_EQ("hello, GET " + path + " HTTP/1.1", bodyOf(answer));
  }
  tunnel.interrupt();
  EXPECT_EQ(0, tunnel.wait());
  // Asked only after the program has ended: the name must no longer lead anywhere.
  EXPECT_EQ(404, statusOf(visit(server_.port(), url, "/")));
}

TEST_F(TunnelEndToEndTest, TcpEchoThroughATcpTunnel) {
  auto& tunnel = client({"tcp", local_.tcpEchoPort()});
  std::string url = forwarded(tunnel, local_.tcpEchoPort());
  ASSERT_THAT(url, StartsWith("tcp://localhost:"));
  tcp::socket visitor(io_);
  visitor.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), portOf(url)));
  std::string payload(300000, '\0');
  // The pattern repeats every 253 bytes, which divides no power of two. Blocks of a usual buffer
  // size that were lost or swapped would therefore show up in the comparison.
  for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<char>(i % 253);
  // Writing needs its own thread. The echo comes back while the payload is still going out, and if
  // nobody read it, full buffers along the way could stop both directions.
  std::thread writer([&] { asio::write(visitor, asio::buffer(payload)); });
  std::string echoed(payload.size(), '\0');
  asio::read(visitor, asio::buffer(echoed));
  writer.join();
  EXPECT_EQ(payload, echoed);
}

// Streams spread over the client's loops: many at once, each its own bytes back, then Ctrl+C with
// all of them open and bytes on their way. The command ends with success and every visitor's
// connection ends.
TEST_F(TunnelEndToEndTest, ManyStreamsAtOnceOnFourLoopsThenAnInterruptEndsThemAll) {
  // client() has no way to add a variable, so this process is built by hand, but still put in
  // clients_ so that TearDown can show its output.
  SubprocessOptions options = clientOptions(kTokenA);
  options.setEnv["VEXLIN_LOOPS"] = "4";
  clients_.push_back(std::make_unique<Subprocess>(
      testBinary(), std::vector<std::string>{"tcp", local_.tcpEchoPort()}, options));
  Subprocess& tunnel = *clients_.back();
  std::string url = forwarded(tunnel, local_.tcpEchoPort());
  const tcp::endpoint address(asio::ip::make_address("127.0.0.1"), portOf(url));
  std::vector<tcp::socket> visitors;
  // All the connections are made before any of them carries data, so the streams exist side by
  // side.
  for (int i = 0; i < 32; ++i) {
    visitors.emplace_back(io_);
    visitors.back().connect(address);
  }
  for (std::size_t i = 0; i < visitors.size(); ++i) {
    // The number makes each line different, so bytes delivered to the wrong stream would not
    // match.
    const std::string line = "visitor " + std::to_string(i) + "\n";
    asio::write(visitors[i], asio::buffer(line));
    std::string echoed(line.size(), '\0');
    asio::read(visitors[i], asio::buffer(echoed));
    EXPECT_EQ(line, echoed);
  }
  // Every second visitor sends 64 KiB and does not read the echo, so the interrupt finds some
  // streams busy and the others idle.
  for (std::size_t i = 0; i < visitors.size(); i += 2) {
    asio::write(visitors[i], asio::buffer(std::string(65536, 'x')));
  }
  tunnel.interrupt();
  EXPECT_EQ(0, tunnel.wait());
  for (auto& visitor : visitors) {
    // Whatever was echoed before the end is read; then the connection ends.
    boost::system::error_code ec;
    char bytes[65536];
    pollfd p{visitor.native_handle(), POLLIN, 0};
    while (!ec && ::poll(&p, 1, 30000) == 1) visitor.read_some(asio::buffer(bytes), ec);
    // An orderly end and a reset both set `ec` and both count. It stays clear only when poll gave
    // up, 30 seconds after the last bytes.
    EXPECT_TRUE(ec) << "a visitor's connection stayed open";
  }
}

TEST_F(TunnelEndToEndTest, UdpEchoThroughAUdpTunnel) {
  auto& tunnel = client({"udp", local_.udpEchoPort()});
  std::string url = forwarded(tunnel, local_.udpEchoPort());
  ASSERT_THAT(url, StartsWith("udp://localhost:"));
  udp::socket visitor(io_, udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  udp::endpoint publicPort(asio::ip::make_address("127.0.0.1"), portOf(url));
  // The large datagram between two small ones must come back whole and leave the next one's bounds
  // intact. Each answer is awaited before the next send, so the order is fixed.
  for (std::string datagram : {std::string("ping"), std::string(40000, 'u'), std::string("pong")}) {
    visitor.send_to(asio::buffer(datagram), publicPort);
    EXPECT_EQ(datagram, receiveDatagram(visitor));
  }
}

TEST_F(TunnelEndToEndTest, FilesServesARangeOfAFile) {
  TempDir shared;
  std::string content;
  for (int i = 0; i < 1000; ++i) content += static_cast<char>('a' + i % 26);
  writeFile(shared / "data.txt", content);
  auto& tunnel = client({"files", shared.path(), "--name", "share"});
  // forwarded() cannot be used here: it needs the target beforehand, and the program picks the
  // port of its own file server.
  ASSERT_TRUE(tunnel.waitFor("Sharing directory: ", Stream::Out)) << tunnel.err();
  ASSERT_TRUE(tunnel.waitFor(" -> 127.0.0.1:", Stream::Out)) << tunnel.err();
  ASSERT_TRUE(tunnel.waitFor("\n", Stream::Out));
  std::string url = "http://share.localhost:" + std::to_string(server_.port()) + "/";
  EXPECT_THAT(tunnel.out(), HasSubstr("Forwarding " + url + " -> 127.0.0.1:"));
  // Both ends of a byte range are included, so 100-109 is ten bytes. Since 100 % 26 is 22, they
  // are "wxyzabcdef".
  auto answer = visit(server_.port(), url, "/data.txt", "Range: bytes=100-109\r\n");
  EXPECT_EQ(206, statusOf(answer)) << answer;
  EXPECT_EQ(content.substr(100, 10), bodyOf(answer));
  EXPECT_EQ(content, bodyOf(visit(server_.port(), url, "/data.txt")));
}

TEST_F(TunnelEndToEndTest, DoctorAndAuthAskTheServerWhoTheTokenBelongsTo) {
  auto doctor = runClient({"doctor"});
  EXPECT_EQ(0, doctor.status) << doctor.err;
  EXPECT_EQ("Connected: " + server_.url() + " Account: a@example.com\n", doctor.out);

  auto refused = runClient({"doctor"}, "not-a-token");
  EXPECT_EQ(1, refused.status);
  EXPECT_EQ("", refused.out);
  EXPECT_EQ("vexlin: authentication failed: HTTP 401\n", refused.err);

  std::string config = home_ / "auth.yml";
  // The empty last argument keeps VEXLIN_TOKEN unset, so the account shown can only come from the
  // token given by flag.
  auto auth = runClient({"auth", "--token", kTokenB, "--config", config}, "");
  EXPECT_EQ(0, auth.status) << auth.err;
  EXPECT_EQ("Connected: " + server_.url() + " Account: b@example.com\nCredentials saved to " +
                config + "\n",
            auth.out);
  EXPECT_THAT(readFile(config).value_or(""), HasSubstr(kTokenB));

  auto badAuth = runClient({"auth", "--token", "wrong", "--config", home_ / "never.yml"}, "");
  EXPECT_EQ(1, badAuth.status);
  EXPECT_EQ("vexlin: authentication failed: HTTP 401\n", badAuth.err);
  // No value means there is no such file: a refused token must not be saved.
  EXPECT_FALSE(readFile(home_ / "never.yml"));
}

TEST_F(TunnelEndToEndTest, StartRunsEveryConfiguredTunnel) {
  std::string config = home_ / "two.yml";
  writeFile(config,
            "tunnels:\n"
            "    web:\n"
            "        type: http\n"
            "        target: \"" +
                local_.httpPort() +
                "\"\n"
                "        name: two-web\n"
                "    echo:\n"
                "        type: tcp\n"
                "        target: \"" +
                local_.tcpEchoPort() + "\"\n");
  auto& start = client({"start", "--config", config});
  // One process serves both tunnels, and each URL is found by its target, whatever order the lines
  // were printed in.
  std::string webUrl = forwarded(start, local_.httpPort());
  std::string echoUrl = forwarded(start, local_.tcpEchoPort());
  EXPECT_EQ("hello, GET /x HTTP/1.1", bodyOf(visit(server_.port(), webUrl, "/x")));
  tcp::socket visitor(io_);
  visitor.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), portOf(echoUrl)));
  asio::write(visitor, asio::buffer(std::string("both at once")));
  // "both at once" has 12 characters, and the read returns only when all of them are back.
  std::string echoed(12, '\0');
  asio::read(visitor, asio::buffer(echoed));
  EXPECT_EQ("both at once", echoed);
  start.interrupt();
  EXPECT_EQ(0, start.wait());
}

TEST_F(TunnelEndToEndTest, ClientReconnectsWhenTheServerComesBack) {
  auto& tunnel = client({"http", local_.httpPort(), "--name", "again"});
  std::string url = forwarded(tunnel, local_.httpPort());
  EXPECT_EQ(200, statusOf(visit(server_.port(), url, "/before")));

  EXPECT_EQ(0, server_.stop());
  // The client must have noticed the loss before the server returns; otherwise the test could pass
  // without a reconnect.
  ASSERT_TRUE(tunnel.waitFor("Connection lost (", Stream::Err)) << tunnel.err();
  server_.restart();
  // A running server is not enough: a visit made before the client has registered its tunnel again
  // would find no such name.
  ASSERT_TRUE(server_.process().waitFor("tunnel again (http)", Stream::Err))
      << server_.process().err();
  // The URL from before the restart is used again, so the tunnel has to come back under the same
  // name and port.
  auto answer = visit(server_.port(), url, "/after");
  EXPECT_EQ(200, statusOf(answer)) << answer;
  EXPECT_EQ("hello, GET /after HTTP/1.1", bodyOf(answer));
  tunnel.interrupt();
  EXPECT_EQ(0, tunnel.wait());
}

TEST_F(TunnelEndToEndTest, RefusedTokenEndsTheCommand) {
  for (std::string type : {"http", "tcp", "udp"}) {
    // Nothing has to listen on port 3000, as the command should end over the token. The empty
    // output below shows that no tunnel was announced.
    auto result = runClient({type, "3000"}, "revoked-token");
    EXPECT_EQ(1, result.status) << type;
    EXPECT_EQ("", result.out);
    EXPECT_EQ("vexlin: access denied: token invalid or revoked\n", result.err) << type;
  }
}

TEST_F(TunnelEndToEndTest, NameOfAnotherAccountEndsTheCommandForGood) {
  auto& first = client({"http", local_.httpPort(), "--name", "taken"});
  // Called for its wait alone: the first account must hold the name before the second one asks for
  // it.
  forwarded(first, local_.httpPort());
  auto second = runClient({"http", local_.httpPort(), "--name", "taken"}, kTokenB);
  EXPECT_EQ(1, second.status);
  EXPECT_EQ("vexlin: websocket: close 4002: name \"taken\" belongs to another account\n",
            second.err);
}

// wss for the control and data connections, https for the visitor; the program trusts the
// server's certificate through the test's trust store.
TEST(TunnelOverTlsTest, HttpTunnelThroughATlsServer) {
  const TestCertificate& cert = trustedTestCertificate();
  TempDir dir;
  writeFile(dir / "cert.pem", cert.certPem);
  writeFile(dir / "key.pem", cert.keyPem);
  // The certificate files must exist before the server starts, and the server needs these flags
  // from the beginning, so this test builds its own instead of using the fixture.
  ServerProcess server({"--tls-cert", dir / "cert.pem", "--tls-key", dir / "key.pem"});
  LocalServices local;
  SubprocessOptions options;
  options.unsetEnv = {"VEXLIN_CONFIG", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"};
  options.setEnv = {{"VEXLIN_TEST_SERVER", server.url()},
                    {"VEXLIN_TOKEN", kTokenA},
                    {"HOME", dir.path()},
                    {"XDG_CONFIG_HOME", dir / "xdg"}};
  Subprocess tunnel(testBinary(), {"http", local.httpPort(), "--name", "secure"}, options);
  std::string url = "https://secure.localhost:" + std::to_string(server.port()) + "/";
  ASSERT_TRUE(tunnel.waitFor("Forwarding " + url + " -> " + local.httpPort() + "\n", Stream::Out))
      << tunnel.err() << server.process().err();
  // Unlike visit(), this sends a Host without a port, and the tunnel must be found by name all the
  // same.
  auto answer = httpsExchange(server.port(),
                              "GET /tls HTTP/1.1\r\nHost: secure.localhost\r\n"
                              "Connection: close\r\n\r\n");
  EXPECT_EQ(200, statusOf(answer)) << answer;
  EXPECT_EQ("hello, GET /tls HTTP/1.1", bodyOf(answer));
}

}  // namespace
}  // namespace vexlin::test
