// Streams whose visitor left while their bytes were still on the way to the client. The end of
// stream waits behind those bytes, so a client that reads nothing (its local service takes
// nothing) would never see it: the server resets such a data connection once nothing has moved
// for its --stall-limit, and the program then lets go of the stream. A client that keeps reading,
// however slowly, gets every byte and then the end.
//
// First with this test as the client, whose socket shows what the server did; then with the real
// program (plain and TLS listener); last the data connection's own endings that give up on a
// client, whose limits the server does not offer as options.
#include <dirent.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "base/byte_stream.h"
#include "net/stream_transport.h"
#include "server_harness.h"
#include "support/local_targets.h"
#include "support/own_sockets.h"
#include "wire/data_connection.h"

namespace vexlin::test {
namespace {

// Well past the one-second stall limit of these servers, for what a broken server never does.
constexpr int kStallSafetyMs = 20'000;

std::string stalledRandomBytes(std::size_t n, unsigned seed) {
  std::mt19937 generator(seed);
  std::string bytes(n, '\0');
  for (char& c : bytes) c = static_cast<char>(generator());
  return bytes;
}

// Sends `bytes`, ends its side and waits for the server to end the stream: it has then read
// every byte and ended the data connection. False when it did not within the safety limit.
bool visitAndLeave(tcp::socket& visitor, const std::string& bytes) {
  asio::write(visitor, asio::buffer(bytes));
  visitor.shutdown(tcp::socket::shutdown_send);
  pollfd ended{visitor.native_handle(), POLLIN, 0};
  if (::poll(&ended, 1, kStallSafetyMs) != 1) return false;
  char byte;
  boost::system::error_code ec;
  visitor.read_some(asio::buffer(&byte, 1), ec);
  return ec == asio::error::eof || ec == asio::error::connection_reset;
}

// Waits until the connection's peer has ended it (a FIN or a reset), however much the socket
// holds unread; the poll events, 0 after `ms`.
short waitForPeerEnd(int fd, int ms) {
  pollfd watched{fd, POLLRDHUP, 0};
  if (::poll(&watched, 1, ms) != 1) return 0;
  return watched.revents;
}

bool wasReset(int fd) {
  int error = 0;
  socklen_t size = sizeof error;
  ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size);
  return error == ECONNRESET;
}

// --- This test as the client --------------------------------------------------------------

class StalledDataConnectionTest : public ::testing::Test {
 protected:
  ServerProcess server_{{"--stall-limit", "1"}};
  asio::io_context io_;
};

// 1 MiB is far more than the receive buffer of a socket that never reads (its window stays at
// its first size), and the server's send buffer takes it: the visitor's end reaches the server,
// whose end of stream waits behind what this socket does not take.
constexpr std::size_t kQueuedBytes = 1 << 20;

TEST_F(StalledDataConnectionTest, AClientThatReadsNothingIsResetOnceItsVisitorLeft) {
  OpenStream s = openTcpStream(io_, server_.port(), kTokenA, "");
  ASSERT_TRUE(s.data);
  ASSERT_TRUE(visitAndLeave(*s.visitor, stalledRandomBytes(kQueuedBytes, 1)));
  const int fd = s.data->next_layer().native_handle();
  const short ended = waitForPeerEnd(fd, kStallSafetyMs);
  ASSERT_NE(0, ended) << "the data connection stayed open";
  EXPECT_TRUE(ended & (POLLHUP | POLLERR)) << "an end that waits behind the unread bytes";
  EXPECT_TRUE(wasReset(fd));
}

// The client reads nothing until its visitor has left, then one message (32 KiB) every 60 ms:
// what waited in the server's queue takes well over the stall limit to drain, yet moves. The
// client's service answers all along, to a visitor that has gone: its bytes are dropped, and
// neither they nor the last of them, after the server's queue has emptied and before the client
// has read everything, turn the end into a reset.
TEST_F(StalledDataConnectionTest, AClientThatKeepsReadingGetsEveryByteThenTheEnd) {
  OpenStream s = openTcpStream(io_, server_.port(), kTokenA, "");
  ASSERT_TRUE(s.data);
  const std::string bytes = stalledRandomBytes(kQueuedBytes, 2);
  ASSERT_TRUE(visitAndLeave(*s.visitor, bytes));
  const std::string answer = "an answer nobody takes";
  std::string got;
  boost::system::error_code ec;
  while (!ec) {
    boost::system::error_code ignored;
    s.data->write(asio::buffer(answer), ignored);
    boost::beast::flat_buffer message;
    s.data->read(message, ec);
    got += boost::beast::buffers_to_string(message.data());
    std::this_thread::sleep_for(std::chrono::milliseconds(60));
  }
  EXPECT_EQ(asio::error::eof, ec) << ec.message();
  EXPECT_FALSE(wasReset(s.data->next_layer().native_handle()));
  EXPECT_EQ(bytes.size(), got.size());
  EXPECT_TRUE(got == bytes);
}

// The client has taken the whole stream and its end at once (its receive buffer holds them), yet
// delivers them slowly while its service goes on answering: the server keeps the connection until
// the client ends its side, as answers that came to a closed connection would bring a reset, and
// with it the loss of what the client has not delivered yet.
TEST_F(StalledDataConnectionTest, AClientAnsweringAfterTakingTheEndIsNotReset) {
  OpenStream s = openTcpStream(io_, server_.port(), kTokenA, "");
  ASSERT_TRUE(s.data);
  s.data->next_layer().set_option(asio::socket_base::receive_buffer_size(4 << 20));
  const std::string bytes = stalledRandomBytes(256 * 1024, 5);
  ASSERT_TRUE(visitAndLeave(*s.visitor, bytes));
  const int fd = s.data->next_layer().native_handle();
  ASSERT_NE(0, waitForPeerEnd(fd, kStallSafetyMs));
  for (int i = 0; i < 6; ++i) {
    boost::system::error_code ignored;
    s.data->write(asio::buffer(std::string("an answer nobody takes")), ignored);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  std::string got;
  boost::system::error_code ec;
  while (!ec) {
    boost::beast::flat_buffer message;
    s.data->read(message, ec);
    got += boost::beast::buffers_to_string(message.data());
  }
  EXPECT_EQ(asio::error::eof, ec) << ec.message();
  EXPECT_FALSE(wasReset(fd));
  EXPECT_TRUE(got == bytes);
}

// Once the client has taken everything and ended its side, the server lets go of the connection
// at once, not at the stall limit (the default minute here).
TEST(StalledStreamEndTest, AnEndingConnectionIsLetGoOnceItsClientEndsItsSide) {
  ServerProcess server;
  asio::io_context io;
  Tunnel tunnel = openTunnel(io, server.port(), kTokenA, "tcp", "");
  const pid_t pid = server.process().pid();
  const int before = openDescriptors(pid);
  tcp::socket visitor(io);
  visitor.connect(loopback(portOf(tunnel.url)));
  auto [id, preface] = tunnel.nextStream();
  std::unique_ptr<WsClient> data = openWebSocket(io, server.port(), "/_data/" + id, kTokenA).ws;
  ASSERT_TRUE(data);
  ASSERT_TRUE(visitAndLeave(visitor, stalledRandomBytes(256 * 1024, 6)));
  boost::system::error_code ec;
  while (!ec) {
    boost::beast::flat_buffer message;
    data->read(message, ec);
  }
  ASSERT_EQ(asio::error::eof, ec) << ec.message();
  data->next_layer().close();
  // Looked at every 20 ms until the safety limit, a third of the stall limit.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (openDescriptors(pid) != before && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(before, openDescriptors(pid));
}

// A server stopping gives up on the streams still ending: a client that reads nothing gets a reset
// rather than an end of stream that would wait behind the bytes it never takes.
TEST(StalledStreamEndTest, AStoppingServerResetsAnEndingConnectionItsClientDoesNotRead) {
  ServerProcess server({"--stall-limit", "3600", "--drain", "0"});
  asio::io_context io;
  OpenStream s = openTcpStream(io, server.port(), kTokenA, "");
  ASSERT_TRUE(s.data);
  ASSERT_TRUE(visitAndLeave(*s.visitor, stalledRandomBytes(kQueuedBytes, 7)));
  server.stop();
  const int fd = s.data->next_layer().native_handle();
  const short ended = waitForPeerEnd(fd, kStallSafetyMs);
  ASSERT_NE(0, ended) << "the data connection stayed open";
  EXPECT_TRUE(ended & (POLLHUP | POLLERR)) << "an end that waits behind the unread bytes";
  EXPECT_TRUE(wasReset(fd));
}

// --- The real program ---------------------------------------------------------------------

// A local service that accepts connections and holds them; each is served by `serve` on a thread
// of its own, or read by no one. Its receive buffers are small: what waits of a stream waits in
// the program and the server.
class HeldService {
 public:
  using Serve = std::function<void(tcp::socket&)>;
  explicit HeldService(Serve serve = nullptr) : serve_(std::move(serve)) {
    acceptor_.open(tcp::v4());
    acceptor_.set_option(asio::socket_base::receive_buffer_size(16 * 1024));
    acceptor_.bind(tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    acceptor_.listen();
    thread_ = std::thread([this] { acceptLoop(); });
  }
  ~HeldService() {
    ::shutdown(acceptor_.native_handle(), SHUT_RDWR);
    thread_.join();
    for (auto& t : served_) t.join();
  }
  std::string port() const { return std::to_string(acceptor_.local_endpoint().port()); }

 private:
  void acceptLoop() {
    for (;;) {
      auto socket = std::make_unique<tcp::socket>(io_);
      boost::system::error_code ec;
      acceptor_.accept(*socket, ec);
      if (ec) return;
      tcp::socket& accepted = *socket;
      held_.push_back(std::move(socket));
      if (serve_) served_.emplace_back([this, &accepted] { serve_(accepted); });
    }
  }

  asio::io_context io_;
  tcp::acceptor acceptor_{io_};
  std::vector<std::unique_ptr<tcp::socket>> held_;
  Serve serve_;
  std::thread thread_;
  std::vector<std::thread> served_;
};

// What a stream of the program must carry for its end to wait in the server's queue. The program
// takes a stream's bytes into its receive buffer and the send buffer towards the service (over
// loopback, with the kernel's default limits, about 4 MB together) before it stops reading; the
// server's send buffer (about 4 MB as well) takes the rest, so that the visitor's end reaches it.
constexpr std::size_t kProgramStallBytes = 6 << 20;

class StalledStreamTest : public ::testing::TestWithParam<bool> {
 protected:
  // The server with a stall limit of a second, over TLS when the parameter says so.
  static std::vector<std::string> serverArgs(const TempDir& dir) {
    std::vector<std::string> args = {"--stall-limit", "1"};
    if (GetParam()) {
      const TestCertificate& cert = trustedTestCertificate();
      writeFile(dir / "cert.pem", cert.certPem);
      writeFile(dir / "key.pem", cert.keyPem);
      args.insert(args.end(), {"--tls-cert", dir / "cert.pem", "--tls-key", dir / "key.pem"});
    }
    return args;
  }

  void TearDown() override {
    if (HasFailure()) {
      if (client_) {
        client_->interrupt();
        client_->wait();
        std::cerr << "client's output:\n" << client_->out() << client_->err();
      }
      server_.process().interrupt();
      server_.process().wait();
      std::cerr << "server's log:\n" << server_.process().err();
    }
  }

  // Runs the program's tcp tunnel to `service`; its public port.
  std::uint16_t startTunnel(const HeldService& service) {
    SubprocessOptions options;
    options.unsetEnv = {"VEXLIN_CONFIG", "http_proxy", "https_proxy", "HTTPS_PROXY",
                        "HTTP_PROXY",    "all_proxy",  "ALL_PROXY"};
    options.setEnv = {{"VEXLIN_TEST_SERVER", server_.url()},
                      {"VEXLIN_TOKEN", kTokenA},
                      {"HOME", home_.path()},
                      {"XDG_CONFIG_HOME", home_ / "xdg"}};
    client_ = std::make_unique<Subprocess>(
        testBinary(), std::vector<std::string>{"tcp", service.port()}, options);
    const std::string tail = " -> " + service.port() + "\n";
    if (!client_->waitFor(tail, Stream::Out)) {
      ADD_FAILURE() << "no Forwarding line\n" << client_->err();
      return 0;
    }
    const std::string& out = client_->out();
    std::size_t end = out.find(tail);
    std::size_t start = out.rfind("tcp://", end);
    return portOf(out.substr(start, end - start));
  }

  // Waits until the program holds `count` descriptors, looking every 20 ms; false after the
  // safety limit.
  bool descriptorsBackTo(int count) {
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(kStallSafetyMs);
    while (openDescriptors(client_->pid()) != count) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
  }

  TempDir home_;
  ServerProcess server_{serverArgs(home_)};
  std::unique_ptr<Subprocess> client_;
};

// The service holds every connection and reads nothing: the program is blocked writing each
// stream to it, and the end of each waits in the server's queue. The program lets go of every
// stream (both descriptors of each).
TEST_P(StalledStreamTest, StreamsOfAServiceThatReadsNothingEnd) {
  HeldService service;
  const std::uint16_t port = startTunnel(service);
  ASSERT_NE(0, port);
  const int before = openDescriptors(client_->pid());

  constexpr int kVisitors = 4;
  const std::string bytes = stalledRandomBytes(kProgramStallBytes, 3);
  std::vector<std::thread> visitors;
  std::atomic<int> left = 0;
  for (int i = 0; i < kVisitors; ++i) {
    visitors.emplace_back([&] {
      asio::io_context io;
      tcp::socket visitor(io);
      visitor.connect(loopback(port));
      left += visitAndLeave(visitor, bytes) ? 1 : 0;
    });
  }
  for (auto& v : visitors) v.join();
  ASSERT_EQ(kVisitors, left.load()) << "the server did not take every visitor's bytes";
  // The program's descriptors are all the test can see of its streams (the service reads
  // nothing, so the ends of its connections wait behind the bytes the program sent it).
  EXPECT_TRUE(descriptorsBackTo(before))
      << openDescriptors(client_->pid()) << " descriptors, " << before << " before";
}

// A slow service that keeps reading gets every byte after the visitor left, and then the end of
// the stream: 16 KiB every 4 ms, a fraction of what the visitor sends. (The program's writes to
// it go on in bursts, each once a third of its send buffer has drained: at this pace they stay
// well within the stall limit.)
TEST_P(StalledStreamTest, ASlowServiceGetsEveryByteAfterTheVisitorLeft) {
  std::promise<std::pair<std::string, bool>> result;  // the bytes, and whether they ended well
  HeldService service([&](tcp::socket& socket) {
    std::string received;
    char chunk[16 * 1024];
    boost::system::error_code ec;
    for (;;) {
      std::size_t n = socket.read_some(asio::buffer(chunk), ec);
      received.append(chunk, n);
      if (ec) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(4));
    }
    result.set_value({std::move(received), ec == asio::error::eof});
  });
  const std::uint16_t port = startTunnel(service);
  ASSERT_NE(0, port);
  const std::string bytes = stalledRandomBytes(kProgramStallBytes, 4);
  asio::io_context io;
  tcp::socket visitor(io);
  visitor.connect(loopback(port));
  ASSERT_TRUE(visitAndLeave(visitor, bytes));
  auto received = result.get_future();
  ASSERT_EQ(std::future_status::ready, received.wait_for(std::chrono::seconds(60)));
  auto [got, ended] = received.get();
  EXPECT_TRUE(ended);
  EXPECT_EQ(bytes.size(), got.size());
  EXPECT_TRUE(bytes == got);
}

INSTANTIATE_TEST_SUITE_P(Listener, StalledStreamTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Tls" : "Plain"; });

// --- The data connection's own endings ---------------------------------------------------

// A data connection over a TCP connection whose client (a socket here) reads nothing, with
// `bytes` written to it: of 1 MiB the kernel holds most, and would hold an end of stream behind it.
class UnreadDataConnection {
 public:
  UnreadDataConnection(server::DataLimits limits, std::size_t bytes) : bytes_(bytes) {
    tcp::acceptor acceptor(io_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    client_.connect(acceptor.local_endpoint());
    tcp::socket accepted(io_);
    acceptor.accept(accepted);
    data_ = std::make_shared<server::DataConnection>(
        io_.get_executor(), net::streamTransport(ByteStream(std::move(accepted))), "", limits);
    data_->start();
  }
  ~UnreadDataConnection() {
    io_.stop();
    if (loop_.joinable()) loop_.join();
  }

  // Writes the bytes, then ends the connection with `end`; on a thread of its own.
  void run(std::function<void(server::DataConnection&)> end) {
    spawn(io_.get_executor(), writeThenEnd(data_, bytes_, std::move(end)));
    loop_ = std::thread([this] { io_.run(); });
  }
  int clientHandle() { return client_.native_handle(); }

 private:
  static Task<void> writeThenEnd(std::shared_ptr<server::DataConnection> data, std::size_t bytes,
                                 std::function<void(server::DataConnection&)> end) {
    constexpr std::size_t kMessage = 32 * 1024;
    constexpr std::size_t kRoom = server::DataConnection::kHeadroom;
    std::vector<std::uint8_t> frame(kRoom + kMessage, 'x');
    for (std::size_t sent = 0; sent < bytes; sent += kMessage) {
      boost::system::error_code ec = co_await data->write(frame.data() + kRoom, kMessage);
      if (ec) co_return;
    }
    end(*data);
  }

  std::size_t bytes_;
  asio::io_context io_;
  tcp::socket client_{io_};
  std::shared_ptr<server::DataConnection> data_;
  std::thread loop_;
};

// Each way of giving up on the client ends with a reset when it has not taken everything, which
// a client that reads nothing notices; a plain close would leave the end of stream behind the
// bytes it never takes. A client that has taken everything gets the plain end. The stall limit
// is out of reach, so that only the ending of each case can end the connection.
TEST(DataConnectionEndTest, GivingUpOnAClientResetsTheConnectionWhenBytesWaitForIt) {
  using std::chrono::milliseconds;
  auto limitsWith = [](milliseconds idle, milliseconds closeLimit) {
    server::DataLimits limits;
    limits.idle = idle;
    limits.closeLimit = closeLimit;
    limits.stallLimit = std::chrono::hours(1);
    return limits;
  };
  auto startClose = [](server::DataConnection& data) {
    data.startClose(vexlin::ws::CloseCode::GoingAway, "going away");
  };
  struct Case {
    const char* what;
    server::DataLimits limits;
    std::size_t bytes;
    std::function<void(server::DataConnection&)> end;
    bool reset;
  } cases[] = {
      {"silent for the idle limit", limitsWith(milliseconds(300), std::chrono::hours(1)),
       kQueuedBytes, [](server::DataConnection&) {}, true},
      {"our close frame unanswered", limitsWith(milliseconds(0), milliseconds(300)), kQueuedBytes,
       startClose, true},
      {"the stream ended after our close frame", limitsWith(milliseconds(0), milliseconds(300)),
       kQueuedBytes,
       [](server::DataConnection& data) {
         data.startClose(vexlin::ws::CloseCode::Revoked, "access token revoked");
         data.finish();
       },
       true},
      {"our close frame unanswered, though taken", limitsWith(milliseconds(0), milliseconds(300)),
       0, startClose, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    UnreadDataConnection connection(c.limits, c.bytes);
    connection.run(c.end);
    const short ended = waitForPeerEnd(connection.clientHandle(), kStallSafetyMs);
    ASSERT_NE(0, ended) << "the connection stayed open";
    EXPECT_EQ(c.reset, (ended & (POLLHUP | POLLERR)) != 0);
    EXPECT_EQ(c.reset, wasReset(connection.clientHandle()));
  }
}

}  // namespace
}  // namespace vexlin::test
