// vexlin-server as a client and its visitors meet it: accounts, the open request, http, tcp and
// udp tunnels, data connections, names across reconnects, bad input and floods, and shutdown.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <iostream>

#include "options.h"
#include "server_harness.h"
#include "state/tokens.h"
#include "support/local_targets.h"

namespace vexlin::test {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// Sends one GET and returns the server's whole answer, head and body. extraHeaders is spliced in
// between Host and Connection, so each header in it must bring its own "\r\n"; left out, it adds
// nothing.
std::string get(std::uint16_t port, const std::string& host, const std::string& path,
                const std::string& extraHeaders = "") {
  return httpExchange(port, "GET " + path + " HTTP/1.1\r\nHost: " + host + "\r\n" + extraHeaders +
                                "Connection: close\r\n\r\n");
}

// Cuts off the head at the first blank line. The answer has to contain one: without it find gives
// npos, npos + 4 wraps round to 3, and the result is the answer from its fourth character on. The
// tests therefore check or print the status beside it.
std::string body(const std::string& answer) { return answer.substr(answer.find("\r\n\r\n") + 4); }

// Gives each test a server process and an io_context of its own, so names, ports and streams never
// carry over from one test to the next. Sockets and tunnels opened on io_ are locals of the test
// body and are gone before io_ is.
class ServerTest : public ::testing::Test {
 protected:
  void TearDown() override {
    if (HasFailure()) {
      // The process is interrupted and waited for before its log is read, so that the log is
      // complete, with the lines of the shutdown in it.
      server_.process().interrupt();
      server_.process().wait();
      std::cerr << "server's log:\n" << server_.process().err();
    }
  }
  ServerProcess server_;
  asio::io_context io_;
};

// ---- The running server ----

TEST(ServerStartTest, RefusesToStartWithoutTokens) {
  TempDir state;
  SubprocessOptions options;
  // A variable inherited from the shell running the tests would supply tokens and let the server
  // start. The fresh state directory likewise keeps out tokens added on this machine.
  options.unsetEnv = {"VEXLIN_SERVER_TOKENS"};
  options.setEnv = {{"STATE_DIRECTORY", state.path()}};
  auto result = runProgram(VEXLIN_SERVER_BINARY, {"--listen", "127.0.0.1:0"}, options);
  EXPECT_EQ(1, result.status);
  EXPECT_EQ(
      "vexlin-server: no access tokens: use --tokens FILE, set VEXLIN_SERVER_TOKENS or run "
      "vexlin-server token add EMAIL\n",
      result.err);
  EXPECT_EQ("", result.out);
}

TEST(ServerStartTest, TakesTokensFromTheEnvironment) {
  TempDir state;
  SubprocessOptions options;
  // Entries are parted by semicolons, and each is a token, a space and an address. The request
  // below uses the second token, so reading only the first entry would fail the test.
  options.setEnv = {{"VEXLIN_SERVER_TOKENS", "env-tok-1 e1@example.com;env-tok-2 e2@example.com"},
                    {"STATE_DIRECTORY", state.path()}};
  Subprocess process(VEXLIN_SERVER_BINARY, {"--listen", "127.0.0.1:0"}, options);
  // The listening line is complete once its newline is there; parsing sooner could catch half a
  // port number.
  ASSERT_TRUE(process.waitFor("\n", Stream::Out));
  // The system picked the port, as --listen ends in :0. It is what follows the last colon, and
  // stoi stops at the first character that is no digit: "...:40123\n" gives 40123.
  std::uint16_t port =
      static_cast<std::uint16_t>(std::stoi(process.out().substr(process.out().rfind(':') + 1)));
  auto answer = get(port, "127.0.0.1", "/api/me", "Authorization: Bearer env-tok-2\r\n");
  EXPECT_EQ(200, statusOf(answer)) << answer;
  EXPECT_EQ("{\"email\":\"e2@example.com\"}\n", body(answer));
  process.interrupt();
  EXPECT_EQ(0, process.wait());
  // Checked after wait(), when the log can no longer grow. The prefix is common to both tokens, so
  // one check covers the two.
  EXPECT_THAT(process.err(), ::testing::Not(HasSubstr("env-tok")));
}

TEST(ServerTlsTest, SpeaksHttpsAndPublishesHttpsAddresses) {
  TempDir dir;
  TestCertificate cert = makeSelfSignedCertificate();
  writeFile(dir / "cert.pem", cert.certPem);
  writeFile(dir / "key.pem", cert.keyPem);
  ServerProcess server({"--tls-cert", dir / "cert.pem", "--tls-key", dir / "key.pem"});
  EXPECT_THAT(server.url(), StartsWith("https://"));
  auto answer = httpsExchange(server.port(), std::string("GET /api/me HTTP/1.1\r\nHost: x\r\n") +
                                                 "Authorization: Bearer " + kTokenA + "\r\n\r\n");
  EXPECT_EQ(200, statusOf(answer)) << answer;
  EXPECT_EQ("{\"email\":\"a@example.com\"}\n", body(answer));
  // Plain HTTP on a TLS listener is no request.
  EXPECT_EQ(0, statusOf(httpExchange(server.port(), "GET /api/me HTTP/1.1\r\n\r\n")));
  EXPECT_EQ(0, server.stop());
}

TEST(ServerTlsTest, RefusesToStartWithAnUnreadableCertificate) {
  TempDir dir;
  writeFile(dir / "cert.pem", "not a certificate");
  SubprocessOptions options;
  // A valid token is supplied so that a lack of tokens cannot be what stops the start; the error
  // has to be about the certificate.
  options.setEnv = {{"VEXLIN_SERVER_TOKENS", "t a@x"}, {"STATE_DIRECTORY", dir.path()}};
  auto result = runProgram(
      VEXLIN_SERVER_BINARY,
      {"--listen", "127.0.0.1:0", "--tls-cert", dir / "cert.pem", "--tls-key", dir / "cert.pem"},
      options);
  EXPECT_EQ(1, result.status);
  // Only the start is compared, up to the file's path: the reason after it is left open.
  EXPECT_THAT(result.err, StartsWith("vexlin-server: --tls-cert " + (dir / "cert.pem") + ": "));
}

// Each case sends one Authorization line, or none, to the same server. The last one carries a
// valid token under the Basic scheme and is still refused, so the scheme counts as well as the
// token.
TEST_F(ServerTest, AccountRouteKnowsEachTokensAddress) {
  struct Case {
    std::string authorization;
    int status;
    std::string body;
  } cases[] = {
      {std::string("Authorization: Bearer ") + kTokenA + "\r\n", 200,
       "{\"email\":\"a@example.com\"}\n"},
      {std::string("Authorization: Bearer ") + kTokenB + "\r\n", 200,
       "{\"email\":\"b@example.com\"}\n"},
      {"", 401, "missing or unknown access token\n"},
      {"Authorization: Bearer nope\r\n", 401, "missing or unknown access token\n"},
      {std::string("Authorization: Basic ") + kTokenA + "\r\n", 401,
       "missing or unknown access token\n"},
  };
  for (const Case& c : cases) {
    auto answer = get(server_.port(), "127.0.0.1:" + std::to_string(server_.port()), "/api/me",
                      c.authorization);
    EXPECT_EQ(c.status, statusOf(answer)) << c.authorization << answer;
    EXPECT_EQ(c.body, body(answer));
  }
  // The refused token was sent in the fourth case; not even a token that opens nothing may show up
  // in the log.
  EXPECT_THAT(server_.process().err(), ::testing::Not(HasSubstr("nope")));
}

// The token is checked before the path is looked up: the /_data id here belongs to no stream, yet
// the answer is 401. With a valid token, as in the two checks after the loop, unknown ids and
// paths give 404.
TEST_F(ServerTest, WebSocketRoutesRefuseMissingOrUnknownTokens) {
  for (std::string path : {"/_control", "/_data/0123456789abcdef0123456789abcdef"}) {
    for (std::string token : {"", "wrong-token"}) {
      EXPECT_EQ(401, openWebSocket(io_, server_.port(), path, token).status) << path << token;
    }
  }
  EXPECT_EQ(404, openWebSocket(io_, server_.port(), "/_data/unknown", kTokenA).status);
  EXPECT_EQ(404, openWebSocket(io_, server_.port(), "/elsewhere", kTokenA).status);
}

// Each request goes out on a control connection with a valid token, so the refusal comes as a
// WebSocket close code with a reason and not as an HTTP status. 4000 is for text that does not
// parse, 4001 for the type and 4002 for the name. Outcomes are compared by their start, since the
// first one goes on with details of the parse error.
TEST_F(ServerTest, BadOpenRequestsCloseWithFinalCodes) {
  struct Case {
    std::string request;
    std::string outcome;
  } cases[] = {
      {"{", "close 4000: malformed open request: "},
      {R"({"endpoint":"","name":"","op":"open","type":"ftp"})",
       "close 4001: type must be http, tcp or udp"},
      {R"({"endpoint":"","name":"Bad_Name","op":"open","type":"http"})",
       "close 4002: name \"Bad_Name\" is not valid"},
      {R"({"endpoint":"","name":")" + std::string(64, 'a') + R"(","op":"open","type":"http"})",
       "close 4002: name is too long: 64 characters, at most 63 are allowed"},
  };
  for (const Case& c : cases) {
    EXPECT_THAT(openWith(io_, server_.port(), kTokenA, c.request), StartsWith(c.outcome))
        << c.request;
  }
}

// The server reads only a request's head: an upload announced larger than any buffer (beyond
// the HTTP parser's default body limit of 1 MiB, too) reaches the client like any request.
TEST_F(ServerTest, AnUploadOfAnyAnnouncedLengthReachesTheClient) {
  auto tunnel = openTunnel(io_, server_.port(), kTokenA, "http", "big");
  std::string host = "big.localhost:" + std::to_string(server_.port());
  // 1048577 is 1024 * 1024 + 1, one byte over the parser's default limit; the other length is also
  // too large for 32 bits.
  for (const char* length : {"1048577", "10000000000"}) {
    tcp::socket visitor(io_);
    visitor.connect(loopback(server_.port()));
    std::string head =
        "PUT /f HTTP/1.1\r\nHost: " + host + "\r\nContent-Length: " + length + "\r\n\r\n";
    // No byte of the body is ever sent, so the stream can only be announced on the strength of the
    // head.
    asio::write(visitor, asio::buffer(head));
    // Must stand before nextStream, which blocks: a server that waited for the body would
    // otherwise hang the test instead of failing it.
    GiveUpAfter giveUp(tunnel.control->next_layer().native_handle(), std::chrono::seconds(10));
    auto [id, preface] = tunnel.nextStream();
    EXPECT_THAT(preface, StartsWith("PUT /f HTTP/1.1\r\n")) << length;
    EXPECT_THAT(preface, HasSubstr("Content-Length: " + std::string(length) + "\r\n"));
  }
}

TEST_F(ServerTest, HttpVisitorReachesTheClientAndBack) {
  auto tunnel = openTunnel(io_, server_.port(), kTokenA, "http", "web");
  std::string host = "web.localhost:" + std::to_string(server_.port());
  EXPECT_EQ("http://" + host + "/", tunnel.url);

  tcp::socket visitor(io_);
  visitor.connect(loopback(server_.port()));
  std::string request =
      "POST /form?x=1 HTTP/1.1\r\nHost: " + host + "\r\nContent-Length: 5\r\n\r\nhello";
  asio::write(visitor, asio::buffer(request));
  auto [id, preface] = tunnel.nextStream();
  EXPECT_EQ(32u, id.size());
  // The preface is every byte the server read: the head (with the forwarding headers), and the
  // body if it came along.
  EXPECT_THAT(asRouted(request), StartsWith(preface));
  EXPECT_THAT(preface, HasSubstr("\r\n\r\n"));

  auto data = openWebSocket(io_, server_.port(), "/_data/" + id, kTokenA);
  ASSERT_TRUE(data.ws);
  // What the preface did not carry has to come over the data connection. If the body was already
  // in the preface, rest is empty and the loop reads nothing; if only the head was, rest is
  // "hello".
  std::string rest = asRouted(request).substr(preface.size());
  std::string received;
  while (received.size() < rest.size()) received += *readMessage(*data.ws);
  EXPECT_EQ(rest, received);

  data.ws->binary(true);
  std::string answer = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";
  // The answer is cut in the middle of the status line, after "HTTP/1.1 2". The visitor must see
  // one unbroken run of bytes, as message bounds mean nothing on an http stream.
  data.ws->write(asio::buffer(answer.substr(0, 10)));
  data.ws->write(asio::buffer(answer.substr(10)));
  // asio::read fills exactly this buffer and then returns, so its size must match the answer:
  // larger, and the read would wait for bytes that never come.
  std::string got(answer.size(), '\0');
  asio::read(visitor, asio::buffer(got));
  EXPECT_EQ(answer, got);

  // The client ending the data connection ends the visitor's.
  data.ws->next_layer().close();
  char byte;
  boost::system::error_code ec;
  visitor.read_some(asio::buffer(&byte, 1), ec);
  // An eof is an orderly close; a reset connection would give another error and fail here.
  EXPECT_EQ(asio::error::eof, ec);

  // A stream id is used once.
  EXPECT_EQ(404, openWebSocket(io_, server_.port(), "/_data/" + id, kTokenA).status);
}

// Turns on which check comes first. The oversized head names x.localhost, which no tunnel holds,
// but gets 431 and not 404: a head's size is judged before its host is looked up. A bare address
// and a host with two labels before localhost count as unknown names.
TEST_F(ServerTest, VisitorsOfUnknownNamesAndBadRequestsAreTurnedAway) {
  std::string port = std::to_string(server_.port());
  struct Case {
    std::string request;
    int status;
  } cases[] = {
      {"GET / HTTP/1.1\r\nHost: nobody.localhost:" + port + "\r\n\r\n", 404},
      {"GET / HTTP/1.1\r\nHost: 127.0.0.1:" + port + "\r\n\r\n", 404},
      {"GET / HTTP/1.1\r\nHost: a.b.localhost\r\n\r\n", 404},
      {"GET / HTTP/1.1\r\nHost: x.localhost\r\nX-Big: " + std::string(17000, 'a') + "\r\n\r\n",
       431},
      {"\x16\x03\x01\x02\x05garbage\r\n\r\n", 400},
      {"GET / HTTP/1.1\r\nthis is no header\r\n\r\n", 400},
  };
  for (const Case& c : cases) {
    auto answer = httpExchange(server_.port(), c.request);
    // The request is cut to 60 characters in the failure message, because one of them is over
    // 17000 long.
    EXPECT_EQ(c.status, statusOf(answer)) << c.request.substr(0, 60) << "\n" << answer;
  }
}

TEST_F(ServerTest, DataConnectionNeedsTheTunnelsToken) {
  auto tunnel = openTunnel(io_, server_.port(), kTokenA, "http", "mine");
  tcp::socket visitor(io_);
  visitor.connect(loopback(server_.port()));
  std::string request = "GET / HTTP/1.1\r\nHost: mine.localhost\r\n\r\n";
  asio::write(visitor, asio::buffer(request));
  auto [id, preface] = tunnel.nextStream();
  // The request has no body, so the preface is the whole of it with the forwarding headers, and
  // equality can be asked for.
  EXPECT_EQ(asRouted(request), preface);

  // A valid token of another account gets 403, a missing one 401. Neither attempt may use up the
  // stream id, which works for its owner just below.
  EXPECT_EQ(403, openWebSocket(io_, server_.port(), "/_data/" + id, kTokenB).status);
  EXPECT_EQ(401, openWebSocket(io_, server_.port(), "/_data/" + id, "").status);
  // The stream still waits for its own client.
  auto data = openWebSocket(io_, server_.port(), "/_data/" + id, kTokenA);
  ASSERT_TRUE(data.ws);
  data.ws->binary(true);
  data.ws->write(asio::buffer(std::string("HTTP/1.1 204 No Content\r\n\r\n")));
  // 27 is the exact length of the answer: 23 characters of status line and two line ends of 2
  // each. It has to change along with the text.
  std::string got(27, '\0');
  asio::read(visitor, asio::buffer(got));
  EXPECT_EQ("HTTP/1.1 204 No Content\r\n\r\n", got);
}

TEST_F(ServerTest, NamesStayWithTheirAccountAndAddressAcrossReconnects) {
  std::string firstUrl;
  std::string tcpUrl;
  {
    auto web = openTunnel(io_, server_.port(), kTokenA, "http", "keep");
    firstUrl = web.url;
    // Held by a live connection: refused, whoever asks.
    EXPECT_EQ("close 4002: name \"keep\" is in use by another tunnel",
              openWith(io_, server_.port(), kTokenA,
                       R"({"endpoint":"","name":"keep","op":"open","type":"http"})"));
    // Account B is told whose name it is, not that it is busy, so ownership is checked before use.
    EXPECT_EQ("close 4002: name \"keep\" belongs to another account",
              openWith(io_, server_.port(), kTokenB,
                       R"({"endpoint":"","name":"keep","op":"open","type":"http"})"));
    auto t = openTunnel(io_, server_.port(), kTokenA, "tcp", "keep-tcp");
    tcpUrl = t.url;
    EXPECT_THAT(tcpUrl, StartsWith("tcp://localhost:"));
    // An unnamed tunnel meanwhile takes another port.
    auto other = openTunnel(io_, server_.port(), kTokenB, "tcp", "");
    EXPECT_THAT(other.url, StartsWith("tcp://localhost:"));
    EXPECT_NE(tcpUrl, other.url);
  }  // every control connection ends here
  // Still bound to account A after its tunnel ended.
  EXPECT_EQ("close 4002: name \"keep\" belongs to another account",
            openWith(io_, server_.port(), kTokenB,
                     R"({"endpoint":"","name":"keep","op":"open","type":"http"})"));
  // The server notices the end of the old connection on its own; until then the name is busy.
  std::string outcome;
  // There is no sleep between attempts: each is a connection and an open request of its own, which
  // paces the loop. The count only bounds it if the name never comes free.
  for (int attempt = 0; attempt < 1000; ++attempt) {
    outcome = openWith(io_, server_.port(), kTokenA,
                       R"({"endpoint":"","name":"keep","op":"open","type":"http"})");
    // Any answer but "in use" ends the loop, other refusals too; the checks below then show them.
    if (outcome.find("in use") == std::string::npos) break;
  }
  EXPECT_THAT(outcome, HasSubstr("\"ready\""));
  EXPECT_THAT(outcome, HasSubstr(firstUrl));
  // Opened without a retry. Locals are destroyed in reverse order, so the connection holding
  // keep-tcp was closed before the one holding keep, which the server has by now let go.
  auto tcpAgain = openTunnel(io_, server_.port(), kTokenA, "tcp", "keep-tcp");
  EXPECT_EQ(tcpUrl, tcpAgain.url);
  EXPECT_EQ(0, server_.stop()) << server_.process().err();
}

TEST_F(ServerTest, TcpTunnelRelaysBothWays) {
  auto tunnel = openTunnel(io_, server_.port(), kTokenA, "tcp", "");
  ASSERT_THAT(tunnel.url, StartsWith("tcp://localhost:"));
  tcp::socket visitor(io_);
  visitor.connect(loopback(portOf(tunnel.url)));
  auto [id, preface] = tunnel.nextStream();
  // A tcp stream is announced as soon as the visitor connects, before it has sent a byte, so there
  // is nothing to pass along.
  EXPECT_EQ("", preface);
  auto data = openWebSocket(io_, server_.port(), "/_data/" + id, kTokenA);
  ASSERT_TRUE(data.ws);
  data.ws->binary(true);

  std::string big(200000, '\0');
  // i * 7 alone repeats every 256 bytes; i / 251 shifts the pattern as it goes on, so that lost or
  // swapped blocks show. Byte 0 is 0, while byte 256 is 1792 + 1, which is 1 in the low eight
  // bits.
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7 + i / 251);
  // All of it is written before the first message is read, so the sockets and the server in
  // between have to take it in. A much larger size could block here for good.
  asio::write(visitor, asio::buffer(big));
  std::string received;
  while (received.size() < big.size()) {
    auto message = readMessage(*data.ws);
    ASSERT_TRUE(message);
    // The server sends at most 32 KiB in a message, so these 200000 bytes need at least seven; the
    // other way, the test sends them as a single one.
    EXPECT_LE(message->size(), 32768u);
    received += *message;
  }
  EXPECT_EQ(big, received);
  data.ws->write(asio::buffer(big));
  std::string echoed(big.size(), '\0');
  asio::read(visitor, asio::buffer(echoed));
  EXPECT_EQ(big, echoed);

  // The visitor leaving ends the data connection.
  visitor.close();
  EXPECT_FALSE(readMessage(*data.ws));
}

TEST_F(ServerTest, UdpTunnelKeepsDatagramsWhole) {
  auto tunnel = openTunnel(io_, server_.port(), kTokenA, "udp", "dns");
  ASSERT_THAT(tunnel.url, StartsWith("udp://localhost:"));
  udp::endpoint publicPort(asio::ip::make_address("127.0.0.1"), portOf(tunnel.url));
  udp::socket visitor(io_, udp::endpoint(udp::v4(), 0));
  visitor.send_to(asio::buffer(std::string("first")), publicPort);
  // Both datagrams come from the same address and so belong to one stream, announced once.
  visitor.send_to(asio::buffer(std::string("second")), publicPort);
  auto [id, preface] = tunnel.nextStream();
  auto data = openWebSocket(io_, server_.port(), "/_data/" + id, kTokenA);
  ASSERT_TRUE(data.ws);
  // Datagrams that came before the data connection are kept for it, each one message.
  EXPECT_EQ("first", readMessage(*data.ws));
  EXPECT_EQ("second", readMessage(*data.ws));
  // Larger than the 32768 bytes a tcp stream puts in one message: a datagram must not be split
  // that way.
  std::string large(40000, 'x');
  visitor.send_to(asio::buffer(large), publicPort);
  EXPECT_EQ(large, readMessage(*data.ws));

  data.ws->binary(true);
  // The empty reply must arrive as an empty datagram: it neither vanishes nor ends the stream, as
  // "three" still follows.
  for (std::string reply : {std::string("one"), std::string(""), std::string("three")}) {
    data.ws->write(asio::buffer(reply));
    // Larger than any UDP datagram can be, so nothing is cut off and n is the true length.
    std::string got(70000, '\0');
    udp::endpoint from;
    std::size_t n = visitor.receive_from(asio::buffer(got), from);
    EXPECT_EQ(reply, got.substr(0, n));
    // The reply has to leave from the port the visitor wrote to, or a visitor that accepts only
    // that peer would drop it.
    EXPECT_EQ(publicPort, from);
  }
  // A second visitor address is a stream of its own.
  udp::socket second(io_, udp::endpoint(udp::v4(), 0));
  second.send_to(asio::buffer(std::string("hello")), publicPort);
  auto [secondId, secondPreface] = tunnel.nextStream();
  EXPECT_NE(id, secondId);
}

TEST(ServerUdpIdleTest, SilentVisitorLosesItsStreamAndGetsANewOne) {
  ServerProcess server({"--udp-idle", "1"});
  asio::io_context io;
  auto tunnel = openTunnel(io, server.port(), kTokenA, "udp", "");
  udp::endpoint publicPort(asio::ip::make_address("127.0.0.1"), portOf(tunnel.url));
  udp::socket visitor(io, udp::endpoint(udp::v4(), 0));
  visitor.send_to(asio::buffer(std::string("a")), publicPort);
  auto [id, preface] = tunnel.nextStream();
  auto data = openWebSocket(io, server.port(), "/_data/" + id, kTokenA);
  ASSERT_TRUE(data.ws);
  EXPECT_EQ("a", readMessage(*data.ws));
  // Nothing more either way: the server ends the stream.
  EXPECT_FALSE(readMessage(*data.ws));
  // The same socket, and so the same address, as before: only the idle end of the old stream can
  // explain a new id.
  visitor.send_to(asio::buffer(std::string("b")), publicPort);
  auto [nextId, nextPreface] = tunnel.nextStream();
  EXPECT_NE(id, nextId);
}

TEST_F(ServerTest, EndOfTheControlConnectionEndsItsStreams) {
  auto tunnel = openTunnel(io_, server_.port(), kTokenA, "tcp", "");
  tcp::socket visitor(io_);
  visitor.connect(loopback(portOf(tunnel.url)));
  auto [id, preface] = tunnel.nextStream();
  auto data = openWebSocket(io_, server_.port(), "/_data/" + id, kTokenA);
  ASSERT_TRUE(data.ws);
  // Closes the TCP connection without a WebSocket close, as when the client dies. The server has
  // to clean up without a goodbye.
  tunnel.control->next_layer().close();
  EXPECT_FALSE(readMessage(*data.ws));
  char byte;
  boost::system::error_code ec;
  visitor.read_some(asio::buffer(&byte, 1), ec);
  // Either an orderly end or a reset will do here; what matters is that the visitor is not left
  // hanging.
  EXPECT_TRUE(ec);
  // The port is closed with its tunnel.
  tcp::socket late(io_);
  late.connect(loopback(portOf(tunnel.url)), ec);
  // Refused means that nothing listens on the port any more. The connect comes after both streams
  // have ended, so the server has already acted on the lost control connection.
  EXPECT_EQ(asio::error::connection_refused, ec);
}

// Waits out the limits once, set short: the data connection's arrival, and a visitor's head.
TEST(ServerTimeLimitTest, VisitorGets502WhenNoDataConnectionComes) {
  ServerProcess server({"--stream-wait", "1", "--head-timeout", "1"});
  asio::io_context io_;
  // Connected before the visitor, so its head timeout of one second starts before the visitor's
  // wait for a data connection, which is as long.
  tcp::socket silent(io_);
  silent.connect(loopback(server.port()));
  auto tunnel = openTunnel(io_, server.port(), kTokenA, "http", "late");
  tcp::socket visitor(io_);
  visitor.connect(loopback(server.port()));
  asio::write(visitor, asio::buffer(std::string("GET / HTTP/1.1\r\nHost: late.localhost\r\n\r\n")));
  auto [id, preface] = tunnel.nextStream();
  std::string answer;
  boost::system::error_code ec;
  // Reads until the server closes, so ec is expected to be set and the answer is judged by its
  // text.
  asio::read(visitor, asio::dynamic_buffer(answer), ec);
  EXPECT_EQ(502, statusOf(answer)) << answer;
  // Too late now.
  EXPECT_EQ(404, openWebSocket(io_, server.port(), "/_data/" + id, kTokenA).status);
  // The visitor that never sent a byte was closed by now, without an answer.
  std::string nothing;
  asio::read(silent, asio::dynamic_buffer(nothing), ec);
  EXPECT_EQ(asio::error::eof, ec);
  EXPECT_EQ("", nothing);
}

TEST_F(ServerTest, FloodsOfSilentAndBrokenConnectionsLeaveItServing) {
  auto tunnel = openTunnel(io_, server_.port(), kTokenA, "http", "busy");
  std::vector<std::unique_ptr<tcp::socket>> crowd;
  // A hundred each of three kinds: for i % 3 of 0 the connection stays silent, for 1 it sends
  // garbage, for 2 a head that breaks off within the name of the open tunnel.
  for (int i = 0; i < 300; ++i) {
    auto s = std::make_unique<tcp::socket>(io_);
    s->connect(loopback(server_.port()));
    if (i % 3 == 1) asio::write(*s, asio::buffer(std::string("\x01\x02garbage\n")));
    if (i % 3 == 2) asio::write(*s, asio::buffer(std::string("GET / HTTP/1.1\r\nHost: busy")));
    // Keeps the sockets open to the end of the test; destroyed here, they would close at once and
    // put no load on the server.
    crowd.push_back(std::move(s));
  }
  auto answer = get(server_.port(), "127.0.0.1", "/api/me",
                    std::string("Authorization: Bearer ") + kTokenA + "\r\n");
  EXPECT_EQ(200, statusOf(answer));
  // Half-sent heads announce nothing: the next stream is this visitor's.
  tcp::socket visitor(io_);
  visitor.connect(loopback(server_.port()));
  asio::write(visitor,
              asio::buffer(std::string("GET /real HTTP/1.1\r\nHost: busy.localhost\r\n\r\n")));
  auto [id, preface] = tunnel.nextStream();
  EXPECT_THAT(preface, StartsWith("GET /real "));
  // Unknown stream ids in bulk are each refused.
  for (int i = 0; i < 50; ++i)
    EXPECT_EQ(404,
              openWebSocket(io_, server_.port(), "/_data/" + std::to_string(i), kTokenA).status);
}

// With one loop the server relays on the loop that takes the connections, as it always did.
TEST(ServerOneLoopTest, RelaysHttpAndTcpStreamsAndStopsInOrder) {
  ServerProcess server({"--threads", "1", "--drain", "0"});
  asio::io_context io;
  auto web = openTunnel(io, server.port(), kTokenA, "http", "web");
  std::string host = "web.localhost:" + std::to_string(server.port());
  tcp::socket visitor(io);
  visitor.connect(loopback(server.port()));
  std::string request = "GET / HTTP/1.1\r\nHost: " + host + "\r\n\r\n";
  asio::write(visitor, asio::buffer(request));
  auto [id, preface] = web.nextStream();
  EXPECT_EQ(asRouted(request), preface);
  auto data = openWebSocket(io, server.port(), "/_data/" + id, kTokenA);
  ASSERT_TRUE(data.ws);
  data.ws->binary(true);
  std::string answer = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";
  data.ws->write(asio::buffer(answer));
  std::string got(answer.size(), '\0');
  asio::read(visitor, asio::buffer(got));
  EXPECT_EQ(answer, got);

  auto raw = openTunnel(io, server.port(), kTokenA, "tcp", "");
  tcp::socket tcpVisitor(io);
  tcpVisitor.connect(loopback(portOf(raw.url)));
  auto [tcpId, none] = raw.nextStream();
  auto tcpData = openWebSocket(io, server.port(), "/_data/" + tcpId, kTokenA);
  ASSERT_TRUE(tcpData.ws);
  tcpData.ws->binary(true);
  // More than fits in one message, so the relay has to go round several times on the single loop.
  std::string big(100000, 'x');
  asio::write(tcpVisitor, asio::buffer(big));
  std::string received;
  while (received.size() < big.size()) {
    auto message = readMessage(*tcpData.ws);
    ASSERT_TRUE(message);
    received += *message;
  }
  EXPECT_EQ(big, received);

  // Both streams are open: the stop closes them and tells every WebSocket 1001.
  EXPECT_EQ(0, server.stop());
  for (WsClient* ws : {web.control.get(), data.ws.get(), tcpData.ws.get()}) {
    // Messages sent before the close are read and dropped: the close reason is only known once a
    // read has met the end of the connection.
    while (readMessage(*ws)) {
    }
    EXPECT_EQ(1001, ws->reason().code);
  }
  boost::system::error_code ec;
  char byte;
  tcpVisitor.read_some(asio::buffer(&byte, 1), ec);
  EXPECT_TRUE(ec);
}

TEST_F(ServerTest, InterruptClosesEverythingAndExitsZero) {
  auto tunnel = openTunnel(io_, server_.port(), kTokenA, "udp", "");
  // Connects and sends nothing. A connection without a request must not hold up the exit, and has
  // to be closed by it.
  tcp::socket idle(io_);
  idle.connect(loopback(server_.port()));
  EXPECT_EQ(0, server_.stop());
  EXPECT_FALSE(readMessage(*tunnel.control));
  char byte;
  boost::system::error_code ec;
  idle.read_some(asio::buffer(&byte, 1), ec);
  EXPECT_TRUE(ec);
}

}  // namespace
}  // namespace vexlin::test
