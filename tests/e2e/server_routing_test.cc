// Every request of a kept-alive visitor connection reaches the tunnel its own Host names, and a
// head that could be read two ways is refused: through the real server and two tenants' real
// clients, with a visitor of the test's own and with HAProxy in front reusing its connections
// to the server across visitors.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/write.hpp>
#include <filesystem>
#include <iostream>
#include <sstream>
#include <thread>

#include "base/asio.h"
#include "server_harness.h"

namespace vexlin::test {
namespace {

// ---- A kept-alive local service that names itself in every answer ----

// Reads one request (its body by Content-Length or chunked) and answers
// "<identity> <request line> <body>"; until the connection ends.
Task<void> answerAsItself(tcp::socket socket, std::string identity, std::atomic<int>* served) {
  std::string buffer;
  for (;;) {
    auto [ec, n] =
        co_await asio::async_read_until(socket, asio::dynamic_buffer(buffer), "\r\n\r\n", kAwait);
    if (ec) co_return;
    std::string head = buffer.substr(0, n);
    buffer.erase(0, n);
    std::string body;
    if (std::size_t at = head.find("Content-Length: "); at != std::string::npos) {
      std::size_t length = std::stoul(head.substr(at + 16));
      while (buffer.size() < length) {
        auto [moreError, more] = co_await asio::async_read(socket, asio::dynamic_buffer(buffer),
                                                           asio::transfer_at_least(1), kAwait);
        if (moreError) co_return;
      }
      body = buffer.substr(0, length);
      buffer.erase(0, length);
    } else if (head.find("chunked") != std::string::npos) {
      // The test's chunked bodies have one chunk and no trailer.
      auto [chunkError, m] = co_await asio::async_read_until(socket, asio::dynamic_buffer(buffer),
                                                             "0\r\n\r\n", kAwait);
      if (chunkError) co_return;
      body = buffer.substr(0, m);
      buffer.erase(0, m);
    }
    ++*served;
    std::string text = identity + " " + head.substr(0, head.find("\r\n")) + " " + body;
    std::string answer =
        "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(text.size()) + "\r\n\r\n" + text;
    auto [writeError, written] = co_await asio::async_write(socket, asio::buffer(answer), kAwait);
    if (writeError) co_return;
  }
}

Task<void> serveAsItself(tcp::acceptor* acceptor, std::string identity, std::atomic<int>* served) {
  for (;;) {
    auto [ec, socket] = co_await acceptor->async_accept(kAwait);
    if (ec) co_return;
    auto executor = socket.get_executor();
    spawn(executor, answerAsItself(std::move(socket), identity, served));
  }
}

class NamedServices {
 public:
  NamedServices() : guard_(io_.get_executor()) {
    for (Service* service : {&red, &blue}) {
      service->acceptor.open(tcp::v4());
      service->acceptor.bind(tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
      service->acceptor.listen();
    }
    spawn(io_.get_executor(), serveAsItself(&red.acceptor, "red", &red.served));
    spawn(io_.get_executor(), serveAsItself(&blue.acceptor, "blue", &blue.served));
    thread_ = std::thread([this] { io_.run(); });
  }
  ~NamedServices() {
    io_.stop();
    thread_.join();
  }

 private:
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> guard_;

 public:
  struct Service {
    explicit Service(asio::io_context& io) : acceptor(io) {}
    std::string port() const { return std::to_string(acceptor.local_endpoint().port()); }
    tcp::acceptor acceptor;
    std::atomic<int> served{0};
  };
  Service red{io_};
  Service blue{io_};

 private:
  std::thread thread_;
};

// ---- Visitors ----

// One answer off a kept-alive connection: its head and its Content-Length body, or what came
// before the connection ended. `buffer` keeps what was read past it.
template <class Socket>
std::string readAnswer(Socket& socket, std::string& buffer) {
  GiveUpAfter giveUp(socket.native_handle(), std::chrono::seconds(10));
  boost::system::error_code ec;
  std::size_t n = asio::read_until(socket, asio::dynamic_buffer(buffer), "\r\n\r\n", ec);
  if (ec) return std::exchange(buffer, {});
  std::string answer = buffer.substr(0, n);
  buffer.erase(0, n);
  // A proxy may write header names in lower case.
  std::string lower = answer;
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  std::size_t at = lower.find("\r\ncontent-length:");
  std::size_t length = at == std::string::npos ? 0 : std::stoul(answer.substr(at + 17));
  if (buffer.size() < length)
    asio::read(socket, asio::dynamic_buffer(buffer), asio::transfer_exactly(length - buffer.size()),
               ec);
  answer += buffer.substr(0, length);
  buffer.erase(0, std::min(length, buffer.size()));
  return answer;
}

tcp::socket visitorSocket(asio::io_context& io, std::uint16_t port) {
  tcp::socket socket(io);
  socket.connect(loopback(port));
  return socket;
}

class ServerRoutingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    red_ = startClient("red", services_.red.port(), kTokenA);
    blue_ = startClient("blue", services_.blue.port(), kTokenB);
  }

  void TearDown() override {
    if (HasFailure()) showOutputs(server_, clients_);
  }

  // A tenant's `vexlin http PORT --name NAME`; its host once it is forwarding.
  std::string startClient(const std::string& name, const std::string& port,
                          const std::string& token) {
    SubprocessOptions options;
    options.unsetEnv = {"VEXLIN_CONFIG", "http_proxy", "https_proxy", "HTTPS_PROXY",
                        "HTTP_PROXY",    "all_proxy",  "ALL_PROXY"};
    options.setEnv = {{"VEXLIN_TEST_SERVER", server_.url()},
                      {"VEXLIN_TOKEN", token},
                      {"HOME", home_.path()},
                      {"XDG_CONFIG_HOME", home_ / "xdg"}};
    clients_.push_back(std::make_unique<Subprocess>(
        testBinary(), std::vector<std::string>{"http", port, "--name", name}, options));
    EXPECT_TRUE(clients_.back()->waitFor(" -> " + port + "\n", Stream::Out))
        << clients_.back()->err();
    return name + ".localhost:" + std::to_string(server_.port());
  }

  static std::string get(const std::string& host, const std::string& path) {
    return "GET " + path + " HTTP/1.1\r\nHost: " + host + "\r\n\r\n";
  }

  ServerProcess server_;
  TempDir home_;
  NamedServices services_;
  std::vector<std::unique_ptr<Subprocess>> clients_;
  std::string red_;
  std::string blue_;
  asio::io_context io_;
};

TEST_F(ServerRoutingTest, EveryRequestOfAKeptAliveConnectionGoesToItsOwnHost) {
  tcp::socket socket = visitorSocket(io_, server_.port());
  std::string buffer;
  struct Case {
    std::string request;
    std::string body;  // of the answer
  } cases[] = {
      {get(red_, "/1"), "red GET /1 HTTP/1.1 "},
      {get(blue_, "/2"), "blue GET /2 HTTP/1.1 "},
      {"POST /3 HTTP/1.1\r\nHost: " + blue_ + "\r\nContent-Length: 3\r\n\r\nx=1",
       "blue POST /3 HTTP/1.1 x=1"},
      {"POST /4 HTTP/1.1\r\nHost: " + red_ +
           "\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n",
       "red POST /4 HTTP/1.1 5\r\nhello\r\n0\r\n\r\n"},
      // A body that reads like a request for the other host is the body.
      {"PUT /5 HTTP/1.1\r\nHost: red.LOCALHOST.:7\r\nContent-Length: " +
           std::to_string(get(blue_, "/x").size()) + "\r\n\r\n" + get(blue_, "/x"),
       "red PUT /5 HTTP/1.1 " + get(blue_, "/x")},
  };
  for (const Case& c : cases) {
    asio::write(socket, asio::buffer(c.request));
    std::string answer = readAnswer(socket, buffer);
    EXPECT_EQ(200, statusOf(answer)) << c.request << answer;
    EXPECT_EQ(c.body, bodyOf(answer)) << c.request;
  }
  // Pipelined: each answer in the order of its request, each from its own host.
  asio::write(socket, asio::buffer(get(red_, "/6") + get(blue_, "/7") + get(red_, "/8")));
  for (std::string expected : {"red GET /6", "blue GET /7", "red GET /8"})
    EXPECT_EQ(expected + " HTTP/1.1 ", bodyOf(readAnswer(socket, buffer)));
}

TEST_F(ServerRoutingTest, HeadsThatCouldBeReadTwoWaysGetA400) {
  std::string host = "Host: " + red_ + "\r\n";
  std::string refused[] = {
      "GET / HTTP/1.1\r\n" + host + "Host: " + blue_ + "\r\n\r\n",
      "GET / HTTP/1.1\r\n" + host + "X-Folded: a\r\n b\r\n\r\n",
      "GET http://" + blue_ + "/ HTTP/1.1\r\n" + host + "\r\n",
      "POST / HTTP/1.1\r\n" + host + "Content-Length: 2\r\nTransfer-Encoding: chunked\r\n\r\n",
      // Bare line feeds: answered at once, not at the head limit.
      "GET / HTTP/1.1\n" + host + "\n",
      "GET / HTTP/1.1\nHost: red.localhost\n\n",
  };
  for (const std::string& head : refused) {
    std::string answer = httpExchange(server_.port(), head);
    EXPECT_EQ(400, statusOf(answer)) << head << answer;
  }
  // The same on a kept-alive connection, after a request that went through: the first answer
  // comes, then the 400, and nothing of the refused request reached the tunnel.
  for (const std::string& head : refused) {
    int servedBefore = services_.red.served + services_.blue.served;
    tcp::socket socket = visitorSocket(io_, server_.port());
    asio::write(socket, asio::buffer(get(red_, "/first") + head));
    std::string buffer;
    EXPECT_EQ("red GET /first HTTP/1.1 ", bodyOf(readAnswer(socket, buffer)));
    std::string answer = readAnswer(socket, buffer);
    EXPECT_EQ(400, statusOf(answer)) << head << answer;
    EXPECT_EQ(servedBefore + 1, services_.red.served + services_.blue.served) << head;
  }
  EXPECT_EQ(0, services_.blue.served);
}

// ---- HAProxy in front ----

// Waits until `name` appears in `dir` (HAProxy renames a unix socket into place once it
// listens); false after the safety limit.
bool waitForFile(const std::string& dir, const std::string& name) {
  int fd = ::inotify_init1(IN_CLOEXEC);
  if (fd < 0) return false;
  ::inotify_add_watch(fd, dir.c_str(), IN_CREATE | IN_MOVED_TO);
  bool found = std::filesystem::exists(dir + "/" + name);
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!found && std::chrono::steady_clock::now() < deadline) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 1000) == 1) {
      char events[4096];
      [[maybe_unused]] ssize_t n = ::read(fd, events, sizeof events);
    }
    found = std::filesystem::exists(dir + "/" + name);
  }
  ::close(fd);
  return found;
}

using Local = asio::local::stream_protocol;

std::string haproxyBinary() {
  for (const char* path : {"/usr/sbin/haproxy", "/usr/bin/haproxy", "/usr/local/sbin/haproxy"})
    if (::access(path, X_OK) == 0) return path;
  return "";
}

TEST_F(ServerRoutingTest, BehindHaproxyReusingConnectionsNoRequestReachesAnotherTenant) {
  std::string haproxy = haproxyBinary();
  if (haproxy.empty()) GTEST_SKIP() << "haproxy is not installed (scripts/setup installs it)";
  TempDir dir;
  writeFile(dir / "haproxy.cfg",
            "global\n"
            "  maxconn 1000\n"
            "defaults\n"
            "  mode http\n"
            "  timeout connect 10s\n"
            "  timeout client 60s\n"
            "  timeout server 60s\n"
            "frontend visitors\n"
            "  bind unix@" +
                dir / "visitors.sock" +
                "\n"
                "  default_backend tunnels\n"
                "frontend stats\n"
                "  bind unix@" +
                dir / "stats.sock" +
                "\n"
                "  stats enable\n"
                "  stats uri /stats\n"
                "backend tunnels\n"
                "  http-reuse always\n"
                "  server vexlin 127.0.0.1:" +
                std::to_string(server_.port()) + "\n");
  Subprocess proxy(haproxy, {"-f", dir / "haproxy.cfg", "-db"});
  ASSERT_TRUE(waitForFile(dir.path(), "visitors.sock") && waitForFile(dir.path(), "stats.sock"))
      << proxy.err();

  // Visitors on kept-alive connections, each alternating between the two tenants' hosts.
  constexpr int kVisitors = 4;
  constexpr int kRequestsEach = 500;
  std::atomic<int> answered{0}, misrouted{0}, failed{0};
  std::vector<std::thread> visitors;
  for (int v = 0; v < kVisitors; ++v) {
    visitors.emplace_back([&, v] {
      asio::io_context io;
      Local::socket socket(io);
      socket.connect(Local::endpoint(dir / "visitors.sock"));
      std::string buffer;
      for (int i = 0; i < kRequestsEach; ++i) {
        bool red = (i + v) % 2 == 0;
        std::string path = "/" + std::to_string(v) + "/" + std::to_string(i);
        boost::system::error_code ec;
        asio::write(socket, asio::buffer(get(red ? red_ : blue_, path)), ec);
        std::string answer = ec ? "" : readAnswer(socket, buffer);
        if (statusOf(answer) != 200) {
          ++failed;
          return;
        }
        ++answered;
        if (bodyOf(answer) != (red ? "red" : "blue") + std::string(" GET ") + path + " HTTP/1.1 ")
          ++misrouted;
      }
    });
  }
  for (auto& visitor : visitors) visitor.join();
  EXPECT_EQ(0, misrouted.load());
  EXPECT_EQ(0, failed.load());
  EXPECT_EQ(kVisitors * kRequestsEach, answered.load());

  // The proxy did hand one connection to the server requests of both hosts in turn.
  asio::io_context io;
  Local::socket stats(io);
  stats.connect(Local::endpoint(dir / "stats.sock"));
  asio::write(stats, asio::buffer(std::string("GET /stats;csv HTTP/1.0\r\n\r\n")));
  std::string csv;
  boost::system::error_code ec;
  asio::read(stats, asio::dynamic_buffer(csv), ec);
  std::string header = csv.substr(csv.find("# "), csv.find('\n', csv.find("# ")));
  std::size_t row = csv.find("\ntunnels,vexlin,");
  ASSERT_NE(std::string::npos, row) << csv;
  auto column = [&](const std::string& name) {
    std::vector<std::string> names, values;
    std::stringstream h(header.substr(2)),
        r(csv.substr(row + 1, csv.find('\n', row + 1) - row - 1));
    for (std::string cell; std::getline(h, cell, ',');) names.push_back(cell);
    for (std::string cell; std::getline(r, cell, ',');) values.push_back(cell);
    for (std::size_t i = 0; i < names.size() && i < values.size(); ++i)
      if (names[i] == name) return std::stol(values[i].empty() ? "0" : values[i]);
    return -1L;
  };
  long reused = column("reuse");
  long connected = column("connect");
  EXPECT_GT(reused, kVisitors * kRequestsEach / 2) << "connect " << connected << "\n" << csv;
  EXPECT_LT(connected, kVisitors * kRequestsEach / 4) << csv;
  proxy.interrupt();
  proxy.wait();
}

}  // namespace
}  // namespace vexlin::test
