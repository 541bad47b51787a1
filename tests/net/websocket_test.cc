// The client against real loopback sockets: the good path against Beast's server role, refused
// and unanswered upgrades, the request bytes, and closes from either side.
#include "net/websocket.h"

#include <gtest/gtest.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/version.hpp>
#include <chrono>
#include <future>
#include <regex>

#include "net/dial.h"
#include "net/handshake.h"
#include "support/fake_tunnel_server.h"
#include "support/local_targets.h"

namespace vexlin::ws {
namespace {

using test::FakeTunnelServer;
using test::LoopThread;
using ConnectResult = Result<std::shared_ptr<Connection>>;
using Headers = std::vector<std::pair<std::string, std::string>>;

// Plain ws on loopback, with the port taken from the running server.
std::string controlUrl(const FakeTunnelServer& server) {
  return "ws://127.0.0.1:" + std::to_string(server.port()) + "/_control";
}

// The token comes from the server itself, so these attempts carry the credentials it expects.
Headers bearer(const FakeTunnelServer& server) {
  return {{"Authorization", "Bearer " + server.token()}};
}

// Each test's client side: a loop of its own and the scope its attempts run under.
struct Client {
  LoopThread loop;
  // Shared by every open() on this client: once it is cancelled, later attempts fail too.
  Scope scope;

  ConnectResult open(std::string url, Headers headers, Settings settings = {}) {
    // The attempt runs on the loop while get() blocks the test's thread until it succeeds or
    // fails.
    return loop.start(connect(std::move(url), std::move(headers), settings, scope)).get();
  }
  // Runs the connection's operation on the client's loop and waits for it.
  template <class T>
  T run(Task<T> task) {
    // Blocks like open(), so buffers on the test's stack stay alive until the operation is done.
    // To act while an operation is still pending, tests call loop.start themselves and keep the
    // future.
    return loop.start(std::move(task)).get();
  }
};

// A loopback server that answers one upgrade request with scripted bytes, optionally over TLS;
// for what the independent server does not send (refusals of every shape, early frame bytes).
class RawServer {
 public:
  // Port 0 lets the system pick a free port. The acceptor listens from construction on, so a
  // client may connect before serve() has reached its accept.
  explicit RawServer(asio::any_io_executor executor,
                     std::optional<test::TestCertificate> tls = std::nullopt)
      : acceptor_(executor, {asio::ip::make_address("127.0.0.1"), 0}) {
    if (tls) {
      // The context must outlive the stream that serve() builds on it, which is one reason tests
      // wait for serve() to finish before the server goes out of scope.
      tls_.emplace(asio::ssl::context::tls_server);
      tls_->use_certificate_chain(asio::buffer(tls->certPem));
      tls_->use_private_key(asio::buffer(tls->keyPem), asio::ssl::context::pem);
    }
  }

  std::string url(const char* scheme, const char* path, const char* host = "127.0.0.1") const {
    return std::string(scheme) + "://" + host + ":" +
           std::to_string(acceptor_.local_endpoint().port()) + path;
  }

  // Reads one request and writes answer, or (when empty) a valid 101 for the request's key
  // followed by extra; then waits for the client to hang up (or hangs up itself when asked).
  Task<void> serve(std::string answer, bool hangUp, std::string extra = "") {
    // One call accepts one connection, so a test that needs another answer builds another server.
    // The strings are taken by value because the coroutine outlives the expression that started
    // it.
    auto [ec, socket] = co_await acceptor_.async_accept(kAwait);
    if (ec) co_return;
    if (tls_) {
      asio::ssl::stream<asio::ip::tcp::socket> stream(std::move(socket), *tls_);
      auto [handshakeError] =
          co_await stream.async_handshake(asio::ssl::stream_base::server, kAwait);
      // After a failed TLS handshake, as when the client rejects the certificate, the task simply
      // ends, and a test waiting for it is not left hanging. Otherwise the stream stays in this
      // coroutine's frame while exchange() uses it by reference.
      if (!handshakeError) co_await exchange(stream, std::move(answer), hangUp, std::move(extra));
    } else {
      co_await exchange(socket, std::move(answer), hangUp, std::move(extra));
    }
  }

 private:
  template <class Stream>
  static Task<void> exchange(Stream& stream, std::string answer, bool hangUp, std::string extra) {
    std::string request;
    auto [ec, n] =
        co_await asio::async_read_until(stream, asio::dynamic_buffer(request), "\r\n\r\n", kAwait);
    // Reached when the client goes away before its request is complete.
    if (ec) co_return;
    if (answer.empty()) {
      std::smatch key;
      // The match points into request, which therefore must stay unchanged until the key has been
      // copied out.
      std::regex_search(request, key, std::regex("Sec-WebSocket-Key: ([^\r]*)"));
      // extra is joined to the answer so that both leave in one write and the first frames can
      // reach the client together with the headers. A scripted answer ignores extra.
      answer =
          "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\n"
          "Connection: Upgrade\r\nSec-WebSocket-Accept: " +
          acceptKey(key[1].str()) + "\r\n\r\n" + extra;
    }
    co_await asio::async_write(stream, asio::buffer(answer), kAwait);
    // Returning destroys the socket. An answer without a length needs this, because only the end
    // of the connection marks the end of its body.
    if (hangUp) co_return;
    // What the client sends is discarded; the loop ends on the first read error, normally the
    // client's hang-up. A test that passes hangUp as false must therefore close its connection
    // before waiting for serve().
    char sink[256];
    while (!ec) std::tie(ec, n) = co_await stream.async_read_some(asio::buffer(sink), kAwait);
  }

  asio::ip::tcp::acceptor acceptor_;
  std::optional<asio::ssl::context> tls_;
};

TEST(WebSocket, TalksToAnIndependentServer) {
  FakeTunnelServer server;
  Client client;
  // The 32768 given here sets up the split below: 40000 bytes exceed it but stay under twice that
  // amount.
  auto connection = client.open(controlUrl(server), bearer(server), Settings{32768, 32768});
  ASSERT_TRUE(connection) << connection.error().message();
  auto peer = server.nextControl();
  ASSERT_TRUE(peer);

  ASSERT_TRUE(peer->sendText("hello"));
  auto hello = client.run((*connection)->readMessage());
  ASSERT_TRUE(hello) << hello.error().message();
  EXPECT_EQ(hello->first, Kind::text);
  EXPECT_EQ(hello->second, "hello");

  // A message longer than the write buffer goes out in two frames, reassembled by the server.
  std::string big(40000, '\0');
  // Since 7 is odd, the pattern runs through all 256 byte values, zero included, before it
  // repeats. Neighbours differ, so a byte lost between the two frames would show.
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7);
  // write() yields an error or nothing, so false means success. asio::buffer only refers to big,
  // which is fine because run() waits for the end of the write.
  auto written = client.run((*connection)->write(Kind::binary, asio::buffer(big)));
  ASSERT_FALSE(written) << written->message();
  auto received = peer->readMessage();
  ASSERT_TRUE(received);
  EXPECT_TRUE(received->binary);
  // Comparing inside EXPECT_TRUE keeps 40000 bytes out of a failure message.
  EXPECT_TRUE(received->data == big);

  // A ping is answered while the client reads.
  auto pending = client.loop.start((*connection)->readMessage());
  // The ping is handled inside the pending read and not returned as a message: that same read goes
  // on to deliver "after".
  ASSERT_TRUE(peer->sendPing("abc"));
  ASSERT_TRUE(peer->sendBinary("after"));
  auto after = pending.get();
  ASSERT_TRUE(after);
  EXPECT_EQ(after->first, Kind::binary);
  EXPECT_EQ(after->second, "after");
  // The server notices the pong while it reads the next message.
  ASSERT_FALSE(client.run((*connection)->write(Kind::text, asio::buffer("done", 4))));
  auto done = peer->readMessage();
  ASSERT_TRUE(done);
  EXPECT_EQ(done->data, "done");
  EXPECT_EQ(peer->pongs(), std::vector<std::string>{"abc"});

  // The server's close ends the read with the close error and is answered with the same code.
  // The server's side of the handshake ends when the client then closes the network connection.
  pending = client.loop.start((*connection)->readMessage());
  // sendClose blocks until the connection ends, and that happens only once this thread has called
  // close() below, so it needs a thread of its own.
  auto closing = std::async(std::launch::async, [&] { return peer->sendClose(4001, "x"); });
  auto closed = pending.get();
  ASSERT_FALSE(closed);
  EXPECT_EQ(closed.error().message(), "websocket: close 4001: x");
  ASSERT_TRUE(closed.error().close());
  EXPECT_EQ(closed.error().close()->code, 4001);
  EXPECT_EQ(closed.error().close()->text, "x");
  // close() runs on the loop, where the connection's other operations run. The lambda holds its
  // own shared_ptr, which keeps the connection alive during the call.
  client.loop.call([c = *connection] { c->close(); });
  // Must come after close(); waiting here earlier would wait for something this thread has yet to
  // do.
  EXPECT_TRUE(closing.get());
  EXPECT_EQ(peer->closeAnswer(), std::optional<std::uint16_t>(4001));
}

TEST(WebSocket, UpgradeRequestBytes) {
  FakeTunnelServer server;
  Client client;
  auto connection = client.open(controlUrl(server), bearer(server));
  ASSERT_TRUE(connection) << connection.error().message();
  // Waits until the server has recorded the first attempt, so the request is there to compare.
  auto attempt = server.waitAttempt(1);
  ASSERT_TRUE(attempt);
  // Only the key is left open, since it differs each time: 22 base64 characters and "==". The port
  // and the Beast version are filled in from this build and run.
  const std::regex expected(
      "GET /_control HTTP/1\\.1\r\n"
      "Host: 127\\.0\\.0\\.1:" +
      std::to_string(server.port()) +
      "\r\n"
      "User-Agent: Boost\\.Beast/" +
      std::to_string(BOOST_BEAST_VERSION) +
      "\r\n"
      "Authorization: Bearer test-token\r\n"
      "Connection: Upgrade\r\n"
      "Sec-WebSocket-Key: [A-Za-z0-9+/]{22}==\r\n"
      "Sec-WebSocket-Version: 13\r\n"
      "Upgrade: websocket\r\n"
      "\r\n");
  // regex_match must cover the whole request, so an extra header or stray bytes after the blank
  // line fail.
  EXPECT_TRUE(std::regex_match(attempt->request, expected)) << attempt->request;
}

// A refusal is an error that still carries the server's status, headers and body. The body is cut
// at 1024 bytes, as the 502 row shows with 3000 sent. The last row has the right status but a
// wrong accept value, and counts as refused all the same.
TEST(WebSocket, RefusedUpgradeHandsBackTheAnswer) {
  struct Case {
    std::string answer;
    int status;
    std::string body;
  } cases[] = {
      {"HTTP/1.1 401 Unauthorized\r\nContent-Length: 13\r\n\r\nno such token", 401,
       "no such token"},
      {"HTTP/1.1 403 Forbidden\r\nContent-Length: 9\r\nX-Why: token\r\n\r\nforbidden", 403,
       "forbidden"},
      {"HTTP/1.1 502 Bad Gateway\r\nContent-Length: 3000\r\n\r\n" + std::string(3000, 'b'), 502,
       std::string(1024, 'b')},
      // Chunked, and a body that ends with the connection.
      {"HTTP/1.1 400 Bad Request\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n", 400,
       "abc"},
      {"HTTP/1.0 503 Unavailable\r\n\r\nbusy", 503, "busy"},
      // Switching protocols, but not to a WebSocket with our key.
      {"HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
       "Sec-WebSocket-Accept: wrong\r\n\r\n",
       101, ""},
  };
  for (const auto& c : cases) {
    Client client;
    // Declared after the client, so it is destroyed before the loop whose executor its acceptor
    // uses.
    RawServer server(client.loop.executor());
    auto served = client.loop.start(server.serve(c.answer, true));
    auto connection = client.open(server.url("ws", "/_control"), {});
    ASSERT_FALSE(connection) << c.status;
    // The message is the same for each refusal; the status and body in answer() tell them apart.
    EXPECT_EQ(connection.error().message(), "websocket: bad handshake");
    auto answer = connection.error().answer();
    ASSERT_TRUE(answer) << c.status;
    EXPECT_EQ(answer->status, c.status);
    EXPECT_EQ(answer->body, c.body);
    // serve() uses the server object, so it has to finish before this round destroys it.
    served.get();
  }
  // The headers come back as the server sent them.
  Client client;
  RawServer server(client.loop.executor());
  // Row 1 is the 403 with an added X-Why header; order and spelling are both compared.
  auto served = client.loop.start(server.serve(cases[1].answer, true));
  auto connection = client.open(server.url("ws", "/_control"), {});
  ASSERT_FALSE(connection);
  ASSERT_TRUE(connection.error().answer());
  EXPECT_EQ(connection.error().answer()->headers,
            (Headers{{"Content-Length", "9"}, {"X-Why", "token"}}));
  served.get();
}

TEST(WebSocket, MalformedAnswerFailsWithTheHttpLayersText) {
  Client client;
  RawServer server(client.loop.executor());
  // The status line does not name an HTTP version, so parsing fails before there is an answer to
  // judge. The error is the parser's own, and answer() stays empty.
  auto served = client.loop.start(server.serve("SPDY/3 200 OK\r\n\r\n", true));
  auto connection = client.open(server.url("ws", "/"), {});
  ASSERT_FALSE(connection);
  EXPECT_EQ(connection.error().message(), "bad version");
  EXPECT_FALSE(connection.error().answer());
  served.get();
}

TEST(WebSocket, FrameBytesThatCameWithTheAnswerAreRead) {
  Client client;
  RawServer server(client.loop.executor());
  // Two unmasked frames follow the 101: 81 05 is a final text frame of five bytes, 82 02 a final
  // binary frame of two. Bytes read past the blank line must be kept for the frame reader, or
  // "hello" would be lost.
  auto served = client.loop.start(server.serve("", false, "\x81\x05hello\x82\x02hi"));
  auto connection = client.open(server.url("ws", "/_data/s1"), {});
  ASSERT_TRUE(connection) << connection.error().message();
  auto first = client.run((*connection)->readMessage());
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_EQ(first->second, "hello");
  auto second = client.run((*connection)->readMessage());
  ASSERT_TRUE(second);
  EXPECT_EQ(second->first, Kind::binary);
  EXPECT_EQ(second->second, "hi");
  // Without this close, serve() would keep reading and the wait below would not end.
  client.loop.call([c = *connection] { c->close(); });
  served.get();
}

// The trusted certificate must pass under a host name and under an IP address. The self-signed one
// is tried with a name that passed before, so the missing trust is what makes it fail.
TEST(WebSocket, TlsVerifiesTheChainAndTheName) {
  const test::TestCertificate& trusted = test::trustedTestCertificate();
  struct Case {
    test::TestCertificate certificate;
    const char* host;
    bool opens;
  } cases[] = {
      {trusted, "localhost", true},
      {trusted, "127.0.0.1", true},
      {test::makeSelfSignedCertificate(), "localhost", false},  // not in the trust store
  };
  for (const auto& c : cases) {
    Client client;
    RawServer server(client.loop.executor(), c.certificate);
    auto served = client.loop.start(server.serve("", false, "\x81\x02ok"));
    auto connection = client.open(server.url("wss", "/_control", c.host), {});
    if (c.opens) {
      ASSERT_TRUE(connection) << c.host << ": " << connection.error().message();
      auto message = client.run((*connection)->readMessage());
      ASSERT_TRUE(message) << message.error().message();
      EXPECT_EQ(message->second, "ok");
      client.loop.call([c = *connection] { c->close(); });
    } else {
      ASSERT_FALSE(connection) << c.host;
      // Only this part of the text is compared, so wording around it may differ.
      EXPECT_NE(connection.error().message().find("certificate verify failed"), std::string::npos)
          << connection.error().message();
    }
    served.get();
  }
}

TEST(WebSocket, ServerEndingTheConnectionIsAbnormalClosure) {
  FakeTunnelServer server;
  Client client;
  auto connection = client.open(controlUrl(server), bearer(server));
  ASSERT_TRUE(connection) << connection.error().message();
  auto peer = server.nextControl();
  ASSERT_TRUE(peer);
  // The header announces five payload bytes and two follow, four bytes in all. The literal is
  // split so that "ab" is not taken into the hex escape.
  ASSERT_TRUE(
      peer->sendRaw(std::string("\x82\x05"
                                "ab",
                                4)));  // a frame cut short
  peer->drop();
  auto result = client.run((*connection)->readMessage());
  ASSERT_FALSE(result);
  // No close frame arrived, so 1006 is assigned on the client's side; parseClosePayload refuses
  // that code when a peer sends it.
  EXPECT_EQ(result.error().message(), "websocket: close 1006 (abnormal closure): unexpected EOF");
}

TEST(WebSocket, CloseFromAnotherTaskEndsABlockedReadWithoutCloseFrame) {
  FakeTunnelServer server;
  Client client;
  auto connection = client.open(controlUrl(server), bearer(server));
  ASSERT_TRUE(connection) << connection.error().message();
  auto peer = server.nextControl();
  ASSERT_TRUE(peer);
  auto pending = client.loop.start((*connection)->readMessage());
  // The second call checks that closing an already closed connection does no harm.
  client.loop.call([c = *connection] {
    c->close();
    c->close();
  });
  EXPECT_FALSE(pending.get());
  // The server sees the network connection end, not a closing handshake.
  EXPECT_NE(peer->waitEnd().substr(0, 6), "close ");
}

TEST(WebSocket, ConnectFailuresCarryTheSocketLayersText) {
  // A port that was just free: nothing listens there.
  std::uint16_t port;
  {
    // Binding to port 0 finds a free port, and leaving the block closes the acceptor, so a
    // connection to that port is refused.
    asio::io_context io;
    asio::ip::tcp::acceptor acceptor(io, {asio::ip::make_address("127.0.0.1"), 0});
    port = acceptor.local_endpoint().port();
  }
  Client client;
  auto connection = client.open("ws://127.0.0.1:" + std::to_string(port) + "/_control", {});
  ASSERT_FALSE(connection);
  EXPECT_EQ(connection.error().message(), "Connection refused");
  EXPECT_FALSE(connection.error().answer());

  // The http scheme is turned down while the URL is parsed, so the error speaks of the URL and not
  // of a connection.
  auto malformed = client.open("http://127.0.0.1:1/x", {});
  ASSERT_FALSE(malformed);
  EXPECT_EQ(malformed.error().message(), "malformed ws or wss URL");
}

TEST(WebSocket, CancellingTheScopeAbortsAnUnansweredUpgradeAtOnce) {
  FakeTunnelServer server;
  // Set before the attempt, so that the request is received but not answered.
  server.holdUpgrades();
  Client client;
  const auto start = std::chrono::steady_clock::now();
  auto pending = client.loop.start(connect(controlUrl(server), bearer(server), {}, client.scope));
  // Makes sure the request has arrived, so the cancel meets a client waiting for the answer and
  // not one still connecting.
  ASSERT_TRUE(server.waitAttempt(1));
  client.loop.call([scope = client.scope] { scope.cancel(); });
  auto connection = pending.get();
  ASSERT_FALSE(connection);
  EXPECT_EQ(connection.error().message(), "Operation canceled");
  // Five seconds is below the default handshake limit of ten, so the limit cannot have ended the
  // attempt.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));

  // A scope cancelled before the attempt stops it before any connection.
  auto again = client.open(controlUrl(server), bearer(server));
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message(), "Operation canceled");
  // Still one: the second attempt never reached the server.
  EXPECT_EQ(server.attempts().size(), 1u);
}

TEST(WebSocket, UnansweredUpgradeFailsWhenTheHandshakeLimitPasses) {
  EXPECT_EQ(std::chrono::seconds(10), Settings{}.handshakeLimit);  // what connections use
  FakeTunnelServer server;
  server.holdUpgrades();
  Client client;
  const auto start = std::chrono::steady_clock::now();
  // Only the limit is shortened; the other settings keep their defaults.
  auto connection = client.open(controlUrl(server), bearer(server),
                                {.handshakeLimit = std::chrono::milliseconds(300)});
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(connection);
  EXPECT_EQ(connection.error().message(), "Connection timed out");
  EXPECT_FALSE(connection.error().answer());
  // The clock started before the attempt, so a shorter time would mean it gave up early.
  EXPECT_GE(took, std::chrono::milliseconds(300));
}

}  // namespace
}  // namespace vexlin::ws
