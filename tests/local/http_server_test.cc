#include "local/http_server.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/post.hpp>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include "base/worker_pool.h"
#include "local/exchange.h"
#include "loopback_http.h"
#include "support/own_sockets.h"

namespace vexlin {
namespace {

using test::Client;
using test::header;
using test::LoopbackServer;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Answers with the method, the target and the body it was handed.
HttpResponse describe(const HttpRequest& request) {
  HttpResponse response;
  response.setHeader("Content-Type", "text/plain");
  response.body.push_back({.bytes = request.method + " " + request.target + " " + request.body});
  return response;
}

// A file of known bytes in the test's temporary directory.
struct TempFile {
  explicit TempFile(std::int64_t size, bool sparse = false) {
    char name[] = "/tmp/vexlin-http-XXXXXX";
    fd = mkstemp(name);
    path = name;
    if (sparse) {
      EXPECT_EQ(0, ftruncate(fd, size));
      return;
    }
    for (std::int64_t i = 0; i < size; ++i)
      content += static_cast<char>('a' + (i * 7 + i / 251) % 26);
    EXPECT_EQ(static_cast<ssize_t>(content.size()), write(fd, content.data(), content.size()));
  }
  ~TempFile() { unlink(path.c_str()); }
  // An open descriptor for a response; the response closes it.
  std::shared_ptr<OpenFile> open() const {
    return std::make_shared<OpenFile>(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  }
  int fd = -1;
  std::string path;
  std::string content;
};

TEST(HttpServer, KeepsTheConnectionForRequestAfterRequest) {
  LoopbackServer server(describe);
  Client client(server.port());
  auto first = client.roundTrip("GET /one HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(200u, first.result_int());
  EXPECT_EQ("GET /one ", first.body());
  EXPECT_EQ("9", header(first, "Content-Length"));
  EXPECT_NE("<none>", header(first, "Date"));
  EXPECT_TRUE(first.keep_alive());

  // Two requests sent at once are answered in order on the same connection.
  client.send(
      "GET /two HTTP/1.1\r\nHost: x\r\n\r\nPOST /three HTTP/1.1\r\nHost: x\r\n"
      "Content-Length: 3\r\n\r\nabc");
  EXPECT_EQ("GET /two ", client.read().body());
  EXPECT_EQ("POST /three ", client.read().body());  // the body limit is 0: the body is dropped

  // A request that asks for the end of the connection gets it after its answer.
  auto last = client.roundTrip("GET /four HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  EXPECT_EQ("GET /four ", last.body());
  EXPECT_EQ("close", header(last, "Connection"));
  EXPECT_EQ("", client.readToEnd());
}

// The server reads a head that has come whole without waiting; one that has not is read on from
// where that read stopped, on a fresh connection and on a kept-alive one alike.
TEST(HttpServer, AHeadThatArrivesInPartsIsReadOnWhereItStopped) {
  LoopbackServer server(describe);
  Client client(server.port());
  for (const char* path : {"/first", "/second"}) {
    client.send(std::string("GET ") + path + " HTTP/1.1\r\nHo");
    // The pause is the split under test (no event shows that the server has read the first
    // part): the rest comes after the server has most likely taken what was there.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    client.send("st: x\r\nX-Part: two\r\n\r\n");
    auto answer = client.read();
    EXPECT_EQ(200u, answer.result_int()) << path;
    EXPECT_EQ(std::string("GET ") + path + " ", answer.body());
  }
}

TEST(HttpServer, ProbesAcceptedConnectionsWithKeepAlive) {
  LoopbackServer server(describe);
  Client client(server.port());
  // Answered: the connection was accepted and set up before its first request was read.
  EXPECT_EQ(200u, client.roundTrip("GET / HTTP/1.1\r\nHost: x\r\n\r\n").result_int());
  auto accepted = test::findOwnTcpSocket(server.port(), client.socket().local_endpoint().port());
  ASSERT_TRUE(accepted);
  struct Case {
    const char* name;
    int level;
    int option;
    int value;
  } cases[] = {
      {"SO_KEEPALIVE", SOL_SOCKET, SO_KEEPALIVE, 1},
      {"TCP_KEEPIDLE", IPPROTO_TCP, TCP_KEEPIDLE, 15},
      {"TCP_KEEPINTVL", IPPROTO_TCP, TCP_KEEPINTVL, 15},
      {"TCP_KEEPCNT", IPPROTO_TCP, TCP_KEEPCNT, 9},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(test::intSocketOption(*accepted, c.level, c.option), c.value) << c.name;
  }
  // The test's own end has no keep-alive: the lookup found the server's end.
  EXPECT_EQ(test::intSocketOption(client.socket().native_handle(), SOL_SOCKET, SO_KEEPALIVE), 0);
}

TEST(HttpServer, OldClientsKeepTheConnectionOnlyWhenTheyAsk) {
  LoopbackServer server(describe);
  Client asks(server.port());
  auto kept = asks.roundTrip("GET /a HTTP/1.0\r\nConnection: keep-alive\r\n\r\n");
  EXPECT_EQ(10u, kept.version());
  EXPECT_EQ("keep-alive", header(kept, "Connection"));
  EXPECT_EQ("GET /b ", asks.roundTrip("GET /b HTTP/1.0\r\nConnection: keep-alive\r\n\r\n").body());

  Client plain(server.port());
  auto closed = plain.roundTrip("GET /c HTTP/1.0\r\n\r\n");
  EXPECT_EQ("GET /c ", closed.body());
  EXPECT_EQ("", plain.readToEnd());
}

TEST(HttpServer, HeadGetsTheHeadersOfGetWithoutABody) {
  LoopbackServer server(describe);
  Client client(server.port());
  auto get = client.roundTrip("GET /x HTTP/1.1\r\nHost: x\r\n\r\n");
  auto head = client.roundTrip("HEAD /x HTTP/1.1\r\nHost: x\r\n\r\n", /*head=*/true);
  EXPECT_EQ(200u, head.result_int());
  EXPECT_EQ("", head.body());
  EXPECT_EQ(std::to_string(get.body().size() + 1), header(head, "Content-Length"));
  EXPECT_EQ("text/plain", header(head, "Content-Type"));
  // Had the HEAD answer carried body bytes, they would be read as the start of this answer.
  auto after = client.roundTrip("GET /y HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(200u, after.result_int());
  EXPECT_EQ("GET /y ", after.body());
}

TEST(HttpServer, StreamsLiteralPiecesAndFileRangesInOrder) {
  TempFile file(300 * 1024);
  LoopbackServer server([&file](const HttpRequest&) {
    HttpResponse response;
    response.file = file.open();
    response.body.push_back({.bytes = "<", .fileOffset = 5, .fileLength = 200 * 1024 + 3});
    response.body.push_back({.bytes = "|"});
    response.body.push_back({.bytes = "", .fileOffset = 0, .fileLength = 1});
    response.body.push_back({.bytes = ">"});
    return response;
  });
  Client client(server.port());
  for (int round = 0; round < 2; ++round) {
    auto response = client.roundTrip("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
    std::string expected =
        "<" + file.content.substr(5, 200 * 1024 + 3) + "|" + file.content.substr(0, 1) + ">";
    EXPECT_EQ(std::to_string(expected.size()), header(response, "Content-Length"));
    EXPECT_TRUE(response.body() == expected) << "round " << round;
  }
}

// Pieces made one at a time: "[i]" and then byte i of the file.
class NumberedPieces final : public PieceSource {
 public:
  explicit NumberedPieces(std::size_t count) : count_(count) {}
  std::size_t count() const override { return count_; }
  BodyPiece at(std::size_t index) const override {
    return {.bytes = "[" + std::to_string(index) + "]",
            .fileOffset = static_cast<std::int64_t>(index),
            .fileLength = 1};
  }

 private:
  std::size_t count_;
};

TEST(HttpServer, StreamsPiecesMadeAsTheyAreSent) {
  TempFile file(5000);
  LoopbackServer server([&file](const HttpRequest&) {
    HttpResponse response;
    response.setHeader("Content-Type", "text/plain");
    response.file = file.open();
    response.pieces = std::make_shared<NumberedPieces>(5000);
    return response;
  });
  std::string expected;
  for (std::size_t i = 0; i < 5000; ++i)
    expected += "[" + std::to_string(i) + "]" + file.content[i];
  Client client(server.port());
  auto response = client.roundTrip("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(std::to_string(expected.size()), header(response, "Content-Length"));
  EXPECT_TRUE(response.body() == expected);
}

// Pieces given one at a time, each after a turn of the loop, as a feed of events gives them.
class QueuedPieces : public BodyStream {
 public:
  explicit QueuedPieces(std::vector<std::string> pieces) : pieces_(std::move(pieces)) {}
  Task<std::optional<std::string>> next() override {
    co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
    if (next_ == pieces_.size()) co_return std::nullopt;
    co_return pieces_[next_++];
  }

 private:
  std::vector<std::string> pieces_;
  std::size_t next_ = 0;
};

TEST(HttpServer, StreamsABodyMadeAsItGoesAndThenEndsTheConnection) {
  LoopbackServer server([](const HttpRequest&) {
    HttpResponse response;
    response.setHeader("Content-Type", "text/event-stream");
    response.body.push_back({.bytes = "first\n"});
    response.stream = std::make_shared<QueuedPieces>(std::vector<std::string>{"a\n", "", "b\n"});
    return response;
  });
  Client client(server.port());
  client.send("GET /events HTTP/1.1\r\nHost: x\r\n\r\n");
  std::string all = client.readToEnd();
  EXPECT_THAT(all, StartsWith("HTTP/1.1 200 OK\r\n"));
  EXPECT_THAT(all, HasSubstr("Connection: close\r\n"));
  EXPECT_THAT(all, ::testing::Not(HasSubstr("Content-Length")));
  EXPECT_THAT(all, ::testing::EndsWith("\r\n\r\nfirst\na\nb\n"));
}

TEST(HttpServer, SniffsTheTypeOfABodyWhoseHandlerGaveNone) {
  TempFile file(0);
  ASSERT_EQ(5, ::write(file.fd, "%PDF-", 5));
  LoopbackServer server([&file](const HttpRequest& request) {
    HttpResponse response;
    if (request.target == "/html") response.body.push_back({.bytes = "  <HTML><p>x"});
    if (request.target == "/binary") response.body.push_back({.bytes = std::string("\0\1\2", 3)});
    if (request.target == "/typed") {
      response.setHeader("Content-Type", "text/css");
      response.body.push_back({.bytes = "<html>"});
    }
    if (request.target == "/file") {
      response.file = file.open();
      response.body.push_back({.fileOffset = 0, .fileLength = 5});
    }
    return response;
  });
  struct Case {
    const char* target;
    const char* type;
  } cases[] = {
      {"/html", "text/html; charset=utf-8"},
      {"/binary", "application/octet-stream"},
      {"/typed", "text/css"},
      {"/file", "application/pdf"},
      {"/empty", "<none>"},
  };
  Client client(server.port());
  for (const auto& c : cases) {
    auto response =
        client.roundTrip(std::string("GET ") + c.target + " HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_EQ(c.type, header(response, "Content-Type")) << c.target;
  }
}

TEST(HttpServer, HandsTheHandlerTheBodyUpToItsLimit) {
  LoopbackServer server(describe, {.bodyLimit = 10});
  struct Case {
    const char* name;
    std::string request;
    std::string answer;
    bool kept;  // the connection still serves a next request
  } cases[] = {
      {"short body", "POST /p HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\n\r\nabc", "POST /p abc",
       true},
      {"body over the limit",
       "POST /p HTTP/1.1\r\nHost: x\r\nContent-Length: 15\r\n\r\n0123456789abcde",
       "POST /p 0123456789", true},
      {"chunked body",
       "POST /p HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n"
       "4\r\nabcd\r\n3\r\nefg\r\n0\r\n\r\n",
       "POST /p abcdefg", true},
      {"body far over the limit",
       "POST /p HTTP/1.1\r\nHost: x\r\nContent-Length: 1000000\r\n\r\n" + std::string(1000000, 'z'),
       "POST /p zzzzzzzzzz", false},
  };
  for (const auto& c : cases) {
    Client client(server.port());
    // The client's writes may outrun the server's reading; send from a thread of its own.
    std::thread sender([&] { client.send(c.request); });
    auto response = client.read();
    EXPECT_EQ(200u, response.result_int()) << c.name;
    EXPECT_EQ(c.answer, response.body()) << c.name;
    EXPECT_EQ(c.kept, response.keep_alive()) << c.name;
    sender.join();
    if (c.kept) {
      EXPECT_EQ("GET /next ", client.roundTrip("GET /next HTTP/1.1\r\nHost: x\r\n\r\n").body())
          << c.name;
    } else {
      EXPECT_EQ("", client.readToEnd()) << c.name;
    }
  }
}

// A chunked body whose chunk line or trailer never ends must not make the server buffer all that
// arrives: it answers with what it has and ends the connection, and the client's sending then
// fails long before the 16 MiB it would send.
TEST(HttpServer, EndlessChunkLineOrTrailerEndsTheConnection) {
  struct Case {
    const char* name;
    std::size_t bodyLimit;
    const char* start;
  } cases[] = {
      {"chunk extension, body read", 10, "1;"},
      {"chunk extension, body dropped", 0, "1;"},
      {"trailer field, body read", 10, "0\r\nX-Trailer: "},
  };
  for (const auto& c : cases) {
    LoopbackServer server(describe, {.bodyLimit = c.bodyLimit});
    Client client(server.port());
    constexpr std::size_t kTotal = 16 << 20;
    std::size_t sent = 0;
    std::thread sender([&] {
      boost::system::error_code ec;
      std::string head =
          std::string("POST /x HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n") +
          c.start;
      asio::write(client.socket(), asio::buffer(head), ec);
      std::string filler(64 * 1024, 'a');
      while (!ec && sent < kTotal) sent += asio::write(client.socket(), asio::buffer(filler), ec);
      if (!ec) client.socket().shutdown(asio::ip::tcp::socket::shutdown_send, ec);
    });
    auto response = client.read();
    sender.join();
    EXPECT_EQ(200u, response.result_int()) << c.name;
    EXPECT_EQ("close", header(response, "Connection")) << c.name;
    EXPECT_LT(sent, kTotal) << c.name;
  }
}

TEST(HttpServer, AsksForAnAnnouncedBodyOnlyWhenTheHandlerReadsOne) {
  const char* request =
      "POST /p HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: 5\r\n\r\n";
  {
    LoopbackServer server(describe, {.bodyLimit = 10});
    Client client(server.port());
    client.send(request);
    EXPECT_EQ(100u, client.read().result_int());
    client.send("hello");
    EXPECT_EQ("POST /p hello", client.read().body());
  }
  {
    // A handler that takes no body: the answer comes at once and the connection then ends, as
    // the client still holds its body.
    LoopbackServer server(describe);
    Client client(server.port());
    auto response = client.roundTrip(request);
    EXPECT_EQ(200u, response.result_int());
    EXPECT_EQ("POST /p ", response.body());
    EXPECT_EQ("close", header(response, "Connection"));
  }
}

TEST(HttpServer, RefusesMalformedRequestsAndEndsTheConnection) {
  LoopbackServer server(describe);
  struct Case {
    const char* name;
    std::string request;
    const char* statusLine;  // nullptr: closed without an answer
  } cases[] = {
      {"binary garbage", std::string("\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03", 11),
       "HTTP/1.1 400 Bad Request\r\n"},
      {"no version", "GET /\r\n\r\n", "HTTP/1.1 400 Bad Request\r\n"},
      {"space in the target", "GET /a b HTTP/1.1\r\nHost: x\r\n\r\n",
       "HTTP/1.1 400 Bad Request\r\n"},
      {"broken escape", "GET /a%zz HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.1 400 Bad Request\r\n"},
      {"relative target", "GET a/b HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.1 400 Bad Request\r\n"},
      {"asterisk outside OPTIONS", "GET * HTTP/1.1\r\nHost: x\r\n\r\n",
       "HTTP/1.1 400 Bad Request\r\n"},
      {"length and chunked together",
       "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\n",
       "HTTP/1.1 400 Bad Request\r\n"},
      {"bad field", "GET / HTTP/1.1\r\nHo st: x\r\n\r\n", "HTTP/1.1 400 Bad Request\r\n"},
      {"unknown version", "GET / HTTP/2.0\r\nHost: x\r\n\r\n",
       "HTTP/1.1 505 HTTP Version Not Supported\r\n"},
      {"header too large",
       "GET / HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(kMaxRequestHeaderBytes, 'b') +
           "\r\n\r\n",
       "HTTP/1.1 431 Request Header Fields Too Large\r\n"},
      // Thousands of one-byte ranges would each become a part of the answer.
      {"range field over 64 KiB",
       "GET / HTTP/1.1\r\nHost: x\r\nRange: bytes=" + std::string(64 * 1024, '1') + "-\r\n\r\n",
       "HTTP/1.1 431 Request Header Fields Too Large\r\n"},
      {"end of stream inside the header", "GET / HTTP/1.1\r\nHost:", nullptr},
  };
  for (const auto& c : cases) {
    Client client(server.port());
    std::thread sender([&] {
      boost::system::error_code ignored;
      asio::write(client.socket(), asio::buffer(c.request), ignored);
      if (!c.statusLine) client.socket().shutdown(asio::ip::tcp::socket::shutdown_send, ignored);
    });
    std::string answer = client.readToEnd();  // returns only once the server has closed
    sender.join();
    if (c.statusLine) {
      EXPECT_THAT(answer, StartsWith(c.statusLine)) << c.name;
      EXPECT_THAT(answer, HasSubstr("Connection: close\r\n")) << c.name;
    } else {
      EXPECT_EQ("", answer) << c.name;
    }
  }
  // The server goes on serving, and answers OPTIONS * itself.
  Client client(server.port());
  EXPECT_EQ(200u, client.roundTrip("GET / HTTP/1.1\r\nHost: x\r\n\r\n").result_int());
  auto options = client.roundTrip("OPTIONS * HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(200u, options.result_int());
  EXPECT_EQ("", options.body());
}

TEST(HttpServer, ClosesAConnectionWhoseHeaderIsNotCompleteInTime) {
  EXPECT_EQ(std::chrono::seconds(10), HttpServerOptions{}.readHeaderTimeout);  // the share's
  const auto limit = std::chrono::milliseconds(300);
  LoopbackServer server(describe, {.readHeaderTimeout = limit});
  // The limit runs from the accept, so the clock starts before the connect.
  auto start = std::chrono::steady_clock::now();
  Client slow(server.port());
  Client idle(server.port());
  EXPECT_EQ(200u, idle.roundTrip("GET / HTTP/1.1\r\nHost: x\r\n\r\n").result_int());
  slow.send("GET / HTTP/1.1\r\nHost: x\r\n");
  EXPECT_EQ("", slow.readToEnd());
  EXPECT_GE(std::chrono::steady_clock::now() - start, limit);
  // A kept-alive connection waits for its next request without a limit.
  EXPECT_EQ(200u, idle.roundTrip("GET / HTTP/1.1\r\nHost: x\r\n\r\n").result_int());
}

// A handler that blocks (here on a FIFO nobody writes yet) holds a worker, not the loop: other
// connections are served meanwhile, and the blocked one is answered once the read completes.
TEST(HttpServer, ABlockingHandlerDoesNotStallOtherConnections) {
  std::string fifo = ::testing::TempDir() + "vexlin-slow-" + std::to_string(::getpid());
  ASSERT_EQ(0, ::mkfifo(fifo.c_str(), 0600));
  LoopbackServer server(
      [&fifo](const HttpRequest& request) {
        if (request.target != "/slow") return describe(request);
        std::ifstream slow(fifo);  // blocks until a writer comes
        std::string line;
        std::getline(slow, line);
        HttpResponse response;
        response.body.push_back({.bytes = line});
        return response;
      },
      {.handlerBlocks = true});
  Client blocked(server.port());
  blocked.send("GET /slow HTTP/1.1\r\nHost: x\r\n\r\n");
  // Were the loop held, these would never be answered (and ctest's limit would end the test).
  for (int i = 0; i < 3; ++i) {
    Client other(server.port());
    EXPECT_EQ("GET /fast ", other.roundTrip("GET /fast HTTP/1.1\r\nHost: x\r\n\r\n").body());
  }
  {
    std::ofstream writer(fifo);
    writer << "read at last\n";
  }
  EXPECT_EQ("read at last", blocked.read().body());
  ::unlink(fifo.c_str());
}

// An answer made on the loop without waiting is sent as it is; one it declines goes to the
// handler on a worker.
TEST(HttpServer, AnAnswerMadeWithoutWaitingSkipsTheWorker) {
  std::atomic<int> handled{0};
  HttpServerOptions options{
      .handlerBlocks = true,
      .answerWithoutWaiting = [](const HttpRequest& request) -> std::optional<HttpResponse> {
        if (request.target != "/quick") return std::nullopt;
        HttpResponse response;
        response.body.push_back({.bytes = "on the loop"});
        return response;
      }};
  LoopbackServer server(
      [&handled](const HttpRequest& request) {
        ++handled;
        return describe(request);
      },
      options);
  Client client(server.port());
  EXPECT_EQ("on the loop", client.roundTrip("GET /quick HTTP/1.1\r\nHost: x\r\n\r\n").body());
  EXPECT_EQ(0, handled);
  EXPECT_EQ("GET /other ", client.roundTrip("GET /other HTTP/1.1\r\nHost: x\r\n\r\n").body());
  EXPECT_EQ(1, handled);
}

TEST(HttpServer, StoppingCutsOffEveryConnectionAndTheListener) {
  TempFile big(std::int64_t{1} << 30, /*sparse=*/true);
  std::atomic<int> started{0};
  LoopbackServer server([&](const HttpRequest& request) {
    ++started;
    if (request.target != "/big") return describe(request);
    HttpResponse response;
    response.file = big.open();
    response.body.push_back({.fileOffset = 0, .fileLength = std::int64_t{1} << 30});
    return response;
  });
  Client downloading(server.port());
  downloading.send("GET /big HTTP/1.1\r\nHost: x\r\n\r\n");
  char first[4096];
  asio::read(downloading.socket(), asio::buffer(first));  // the answer is under way
  Client idle(server.port());
  EXPECT_EQ(200u, idle.roundTrip("GET / HTTP/1.1\r\nHost: x\r\n\r\n").result_int());
  EXPECT_EQ(2u, server.onLoop([&] { return server.server().openConnections(); }));

  EXPECT_FALSE(server.stop().has_value());  // stopping is no failure
  std::string rest = downloading.readToEnd();
  EXPECT_LT(rest.size(), std::size_t{1} << 30);
  EXPECT_EQ("", idle.readToEnd());
  EXPECT_EQ(2, started.load());
  asio::io_context io;
  asio::ip::tcp::socket late(io);
  boost::system::error_code ec;
  late.connect({asio::ip::make_address("127.0.0.1"), server.port()}, ec);
  EXPECT_EQ(asio::error::connection_refused, ec);
}

// A file that shrinks between the answer's head and its body cannot keep the promised length:
// the server ends the connection rather than send a short body as if it were whole, for a small
// file read into memory and a large one sent with sendfile alike.
TEST(HttpServer, AFileThatShrinksWhileSentEndsTheConnection) {
  for (std::int64_t size : {std::int64_t{10} * 1024, std::int64_t{300} * 1024}) {
    TempFile file(size);
    LoopbackServer server([&file, size](const HttpRequest&) {
      HttpResponse response;
      response.setHeader("Content-Type", "application/octet-stream");
      response.file = file.open();
      response.body.push_back({.fileOffset = 0, .fileLength = size});
      EXPECT_EQ(0, ::ftruncate(file.fd, 100));  // after the length was promised
      return response;
    });
    Client client(server.port());
    client.send("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
    std::string all = client.readToEnd();  // ends: the server closed the connection
    // Found short before anything went out, nothing is sent; found later, the body stops short.
    auto head = all.find("\r\n\r\n");
    if (head == std::string::npos) {
      EXPECT_EQ("", all) << size;
      continue;
    }
    EXPECT_THAT(all.substr(0, head), HasSubstr("Content-Length: " + std::to_string(size)));
    EXPECT_LT(all.size() - head - 4, static_cast<std::size_t>(size)) << size;
  }
}

// The bytes the process has read from files and sockets so far.
std::int64_t bytesRead() {
  std::ifstream io("/proc/self/io");
  std::string key;
  std::int64_t value = 0;
  while (io >> key >> value) {
    if (key == "rchar:") return value;
  }
  return -1;
}

TEST(HttpServer, ReadsNoMoreOfAFileThanAClientTakes) {
  TempFile big(std::int64_t{1} << 30, /*sparse=*/true);
  asio::io_context io;
  HttpServer server([&big](const HttpRequest&) {
    HttpResponse response;
    response.file = big.open();
    response.body.push_back({.fileOffset = 0, .fileLength = std::int64_t{1} << 30});
    return response;
  });
  auto listener = listenTcp(io.get_executor(), "127.0.0.1", 0);
  ASSERT_TRUE(listener.has_value());
  auto port = listener->local_endpoint().port();
  Scope scope;
  std::promise<Status> done;
  spawn(io.get_executor(), test::runServer(&server, scope, std::move(*listener), &done));

  // A client that sends its request and then reads nothing.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  int small = 64 * 1024;
  setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(0, ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address));
  std::string request = "GET / HTTP/1.1\r\nHost: x\r\n\r\n";
  ASSERT_EQ(static_cast<ssize_t>(request.size()), ::write(fd, request.data(), request.size()));

  // Run the server until it has nothing left to do: it then waits for the client to read. The
  // file is sent from workers, so "nothing to do" means no work on the loop nor in the pool.
  std::int64_t before = bytesRead();
  for (;;) {
    while (io.poll() > 0) {
    }
    WorkerPool::shared().waitIdle();
    if (io.poll() == 0) break;
  }
  std::int64_t pulled = bytesRead() - before;
  EXPECT_GT(pulled, 0);
  EXPECT_LT(pulled, std::int64_t{32} << 20) << "read " << pulled << " bytes of a 1 GiB file";

  ::close(fd);
  scope.cancel();
  while (io.poll() > 0) {
  }
  EXPECT_FALSE(done.get_future().get().has_value());
}

TEST(HttpServer, ListenFailuresNameTheAddressAndTheReason) {
  asio::io_context io;
  auto taken = listenTcp(io.get_executor(), "127.0.0.1", 0);
  ASSERT_TRUE(taken.has_value());
  auto port = std::to_string(taken->local_endpoint().port());
  struct Case {
    std::int64_t port;
    std::string error;
  } cases[] = {
      {std::stoi(port), "listen tcp 127.0.0.1:" + port + ": bind: Address already in use"},
      {70000, "listen tcp: address 70000: invalid port"},
      {-1, "listen tcp: address -1: invalid port"},
  };
  for (const auto& c : cases) {
    auto listener = listenTcp(io.get_executor(), "127.0.0.1", c.port);
    ASSERT_FALSE(listener.has_value()) << c.port;
    EXPECT_EQ(c.error, listener.error().message());
  }
}

}  // namespace
}  // namespace vexlin
