// An account's rate on the real server: the account commands, a limited account's stream held to
// its rate in each direction while an unlimited account's is not, a change made while the server
// runs, and the bytes of each account in /metrics.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <chrono>
#include <thread>

#include "server_harness.h"

namespace vexlin::test {
namespace {

using ::testing::HasSubstr;
using Clock = std::chrono::steady_clock;

RunResult accountAdmin(const std::string& state, std::vector<std::string> args) {
  args.push_back("--state");
  args.push_back(state);
  return runProgram(VEXLIN_SERVER_BINARY, args);
}

TEST(ServerAccountCommandTest, SetShowAndListAnAccountsRate) {
  TempDir dir;
  const std::string state = dir / "state.db";
  ASSERT_EQ(0, accountAdmin(state, {"token", "add", "b@example.com"}).status);
  ASSERT_EQ(0, accountAdmin(state, {"token", "add", "a@example.com"}).status);
  const std::string usage =
      "vexlin-server: usage: vexlin-server account set EMAIL --rate RATE|unlimited|default\n";
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string out;
    std::string err;
  } cases[] = {
      {{"account", "show", "a@example.com"},
       0,
       "a@example.com  rate default (--account-rate)\n",
       ""},
      {{"account", "set", "a@example.com", "--rate", "10MiB/s"},
       0,
       "a@example.com  rate 10MiB/s\n",
       ""},
      {{"account", "set", "b@example.com", "--rate=unlimited"},
       0,
       "b@example.com  rate unlimited\n",
       ""},
      {{"account", "list"}, 0, "a@example.com  rate 10MiB/s\nb@example.com  rate unlimited\n", ""},
      {{"account", "set", "a@example.com", "--rate", "default"},
       0,
       "a@example.com  rate default (--account-rate)\n",
       ""},
      {{"account", "set", "c@example.com", "--rate", "1M"},
       1,
       "",
       "vexlin-server: no account c@example.com (token add makes one)\n"},
      {{"account", "show", "c@example.com"},
       1,
       "",
       "vexlin-server: no account c@example.com (token add makes one)\n"},
      {{"account", "set", "a@example.com", "--rate", "fast"},
       1,
       "",
       "vexlin-server: --rate: expected bytes per second such as 10MiB/s, 500k or 1250000, from "
       "1000 to 1TiB/s, got \"fast\" (or unlimited, default)\n"},
      {{"account", "set", "a@example.com"}, 1, "", usage},
      {{"account", "set", "--rate", "1M"}, 1, "", usage},
      {{"token", "list", "--rate", "1M"}, 1, "", "vexlin-server: --rate goes with account set\n"},
      {{"account", "drop", "a@example.com"},
       1,
       "",
       "vexlin-server: usage: vexlin-server account list | account show EMAIL | account set "
       "EMAIL --rate RATE|unlimited|default\n"},
  };
  for (const Case& c : cases) {
    auto result = accountAdmin(state, c.args);
    EXPECT_EQ(c.status, result.status) << c.args[1];
    EXPECT_EQ(c.out, result.out) << c.args[1];
    EXPECT_EQ(c.err, result.err) << c.args[1];
  }
}

constexpr std::size_t kAccountRate = 256 * 1024;

// The most a stream of an account of kAccountRate can have moved in `elapsed`: the rate, one burst
// (100 ms of it) and one read, with room to spare.
double mostAtRate(Clock::duration elapsed) {
  double seconds = std::chrono::duration<double>(elapsed).count();
  return 1.25 * (kAccountRate * seconds + kAccountRate / 10.0 + 32 * 1024);
}

// Bytes that one side writes as fast as it can and the other reads, for as long as `enough`
// says; `elapsed` is from before the first write to the last read.
struct Moved {
  std::size_t bytes = 0;
  Clock::duration elapsed{};
};

// Visitor to client: the visitor writes, the test reads the data connection.
Moved towardsClient(OpenStream& s, const std::function<bool(const Moved&)>& enough) {
  Moved moved;
  std::atomic<bool> stop{false};
  auto began = Clock::now();
  std::thread writer([&] {
    std::string chunk(16 * 1024, 'v');
    boost::system::error_code ec;
    while (!stop && !ec) asio::write(*s.visitor, asio::buffer(chunk), ec);
  });
  boost::beast::flat_buffer buffer;
  while (!enough(moved)) {
    boost::system::error_code ec;
    moved.bytes += s.data->read(buffer, ec);
    buffer.consume(buffer.size());
    moved.elapsed = Clock::now() - began;
    if (ec) break;
  }
  stop = true;
  boost::system::error_code ignored;
  s.visitor->shutdown(tcp::socket::shutdown_both, ignored);
  writer.join();
  return moved;
}

// Client to visitor: the test writes messages on the data connection, the visitor reads.
Moved towardsVisitor(OpenStream& s, const std::function<bool(const Moved&)>& enough) {
  Moved moved;
  std::atomic<bool> stop{false};
  auto began = Clock::now();
  std::thread writer([&] {
    std::string message(16 * 1024, 'c');
    boost::system::error_code ec;
    while (!stop && !ec) s.data->write(asio::buffer(message), ec);
  });
  std::vector<char> sink(64 * 1024);
  while (!enough(moved)) {
    boost::system::error_code ec;
    moved.bytes += s.visitor->read_some(asio::buffer(sink), ec);
    moved.elapsed = Clock::now() - began;
    if (ec) break;
  }
  stop = true;
  boost::system::error_code ignored;
  s.data->next_layer().shutdown(tcp::socket::shutdown_both, ignored);
  writer.join();
  return moved;
}

// The sample of a metrics page's line that starts with `key`, or -1.
double accountSample(const std::string& page, const std::string& key) {
  std::size_t at = page.find("\n" + key + " ");
  if (at == std::string::npos) return -1;
  return std::stod(page.substr(at + key.size() + 2));
}

class ServerRateTest : public ::testing::Test {
 protected:
  void TearDown() override {
    if (HasFailure()) std::cerr << "server's log:\n" << server_.process().err();
  }
  std::uint16_t metricsPort() {
    EXPECT_TRUE(server_.process().waitFor("/metrics\n", Stream::Err));
    const std::string& log = server_.process().err();
    std::size_t at = log.find("metrics on http://127.0.0.1:");
    return static_cast<std::uint16_t>(std::stoi(log.substr(at + 28)));
  }

  // Every account at 256 KiB/s unless it has its own rate.
  ServerProcess server_{{"--account-rate", "256KiB", "--metrics", "127.0.0.1:0"},
                        "metricsSpacing=50ms"};
  asio::io_context io_;
};

TEST_F(ServerRateTest, ALimitedAccountIsHeldToItsRateEachWayAndAnUnlimitedOneIsNot) {
  // A stream of each account for each direction.
  OpenStream limitedOut = openTcpStream(io_, server_.port(), kTokenA, "");
  OpenStream limitedIn = openTcpStream(io_, server_.port(), kTokenA, "");
  OpenStream freeOut = openTcpStream(io_, server_.port(), kTokenB, "");
  OpenStream freeIn = openTcpStream(io_, server_.port(), kTokenB, "");
  ASSERT_TRUE(limitedOut.data && limitedIn.data && freeOut.data && freeIn.data);
  // b@example.com is made unlimited while the server runs: it says so once it has applied it.
  auto set =
      accountAdmin(server_.statePath(), {"account", "set", "b@example.com", "--rate", "unlimited"});
  ASSERT_EQ(0, set.status) << set.err;
  ASSERT_TRUE(
      server_.process().waitFor("account b@example.com: rate unlimited each way\n", Stream::Err));

  // A second of each direction of the limited stream: never more than the rate allows.
  auto aSecond = [](const Moved& m) { return m.elapsed >= std::chrono::seconds(1); };
  Moved toClient = towardsClient(limitedOut, aSecond);
  EXPECT_GT(toClient.bytes, 0u);
  EXPECT_LE(static_cast<double>(toClient.bytes), mostAtRate(toClient.elapsed))
      << toClient.bytes << " bytes in " << std::chrono::duration<double>(toClient.elapsed).count()
      << " s";
  Moved toVisitor = towardsVisitor(limitedIn, aSecond);
  EXPECT_GT(toVisitor.bytes, 0u);
  EXPECT_LE(static_cast<double>(toVisitor.bytes), mostAtRate(toVisitor.elapsed))
      << toVisitor.bytes << " bytes in " << std::chrono::duration<double>(toVisitor.elapsed).count()
      << " s";

  // The unlimited stream moves 8 MiB each way, more than a limited one could in that time.
  const std::size_t total = 8u << 20;
  auto all = [total](const Moved& m) { return m.bytes >= total; };
  for (Moved m : {towardsClient(freeOut, all), towardsVisitor(freeIn, all)}) {
    EXPECT_GE(m.bytes, total);
    EXPECT_GT(static_cast<double>(m.bytes), mostAtRate(m.elapsed))
        << m.bytes << " bytes in " << std::chrono::duration<double>(m.elapsed).count() << " s";
  }

  // Each account's bytes, labelled by its address.
  std::string page = httpExchange(metricsPort(), "GET /metrics HTTP/1.1\r\nHost: m\r\n\r\n");
  const std::string a = "vexlin_server_account_bytes_total{account=\"a@example.com\",direction=";
  const std::string b = "vexlin_server_account_bytes_total{account=\"b@example.com\",direction=";
  EXPECT_GE(accountSample(page, a + "\"to_client\"}"), static_cast<double>(toClient.bytes)) << page;
  EXPECT_GE(accountSample(page, a + "\"to_visitor\"}"), static_cast<double>(toVisitor.bytes))
      << page;
  EXPECT_GE(accountSample(page, b + "\"to_client\"}"), static_cast<double>(total)) << page;
  EXPECT_EQ(kAccountRate,
            accountSample(page, "vexlin_server_account_rate_bytes{account=\"a@example.com\"}"));
  EXPECT_EQ(0, accountSample(page, "vexlin_server_account_rate_bytes{account=\"b@example.com\"}"));

  // The rate of its own is the account's from the start of the next run.
  ASSERT_EQ(0, server_.stop());
  server_.restart();
  auto again = openTunnel(io_, server_.port(), kTokenB, "tcp", "");
  page = httpExchange(metricsPort(), "GET /metrics HTTP/1.1\r\nHost: m\r\n\r\n");
  EXPECT_EQ(0, accountSample(page, "vexlin_server_account_rate_bytes{account=\"b@example.com\"}"))
      << page;
}

// An http stream of `name` whose visitor sent `head`, joined to its data connection.
OpenStream openHttpStream(asio::io_context& io, std::uint16_t port, const std::string& token,
                          const std::string& name, const std::string& head) {
  OpenStream s;
  s.tunnel = openTunnel(io, port, token, "http", name);
  s.visitor = std::make_unique<tcp::socket>(io);
  s.visitor->connect(loopback(port));
  std::string request = head + "Host: " + name + ".localhost:" + std::to_string(port) + "\r\n\r\n";
  asio::write(*s.visitor, asio::buffer(request));
  auto [id, preface] = s.tunnel.nextStream();
  auto joined = openWebSocket(io, port, "/_data/" + id, token);
  s.data = std::move(joined.ws);
  if (s.data) s.data->binary(true);
  return s;
}

// An http tunnel's bytes are held to the rate too, after the request head that travels in the
// announcement: a request body towards the client, an answer body towards the visitor.
TEST_F(ServerRateTest, AnHttpStreamIsHeldToItsAccountsRateEachWay) {
  const std::string endless = "Content-Length: 1000000000\r\n";
  OpenStream upload =
      openHttpStream(io_, server_.port(), kTokenA, "up", "POST / HTTP/1.1\r\n" + endless);
  OpenStream download = openHttpStream(io_, server_.port(), kTokenA, "down", "GET / HTTP/1.1\r\n");
  ASSERT_TRUE(upload.data && download.data);
  auto aSecond = [](const Moved& m) { return m.elapsed >= std::chrono::seconds(1); };

  Moved toClient = towardsClient(upload, aSecond);
  EXPECT_GT(toClient.bytes, 0u);
  EXPECT_LE(static_cast<double>(toClient.bytes), mostAtRate(toClient.elapsed))
      << toClient.bytes << " bytes in " << std::chrono::duration<double>(toClient.elapsed).count()
      << " s";

  const std::string answer = "HTTP/1.1 200 OK\r\n" + endless + "\r\n";
  download.data->write(asio::buffer(answer));
  Moved toVisitor = towardsVisitor(download, aSecond);
  EXPECT_GT(toVisitor.bytes, answer.size());
  EXPECT_LE(static_cast<double>(toVisitor.bytes), mostAtRate(toVisitor.elapsed))
      << toVisitor.bytes << " bytes in " << std::chrono::duration<double>(toVisitor.elapsed).count()
      << " s";
}

// A udp datagram over the rate is dropped, not delayed: datagrams queued for a limited account's
// client pass while its bucket holds them, and the rest are dropped and counted.
TEST_F(ServerRateTest, UdpDatagramsOverTheRateAreDroppedAndCounted) {
  std::uint16_t metrics = metricsPort();
  auto tunnel = openTunnel(io_, server_.port(), kTokenA, "udp", "");
  udp::endpoint publicPort(asio::ip::make_address("127.0.0.1"), portOf(tunnel.url));
  udp::socket visitor(io_, udp::endpoint(udp::v4(), 0));
  auto began = Clock::now();
  visitor.send_to(asio::buffer(std::string("first")), publicPort);
  auto [id, preface] = tunnel.nextStream();
  // 40 KB wait for the data connection: more than passes at once, less than the server's
  // socket buffer holds (the kernel drops nothing).
  constexpr int kQueued = 40;
  std::string datagram(1000, 'd');
  for (int i = 0; i < kQueued; ++i) visitor.send_to(asio::buffer(datagram), publicPort);
  auto data = openWebSocket(io_, server_.port(), "/_data/" + id, kTokenA);
  ASSERT_TRUE(data.ws);
  EXPECT_EQ("first", readMessage(*data.ws));

  // Every datagram is accounted for once the passed bytes and the dropped ones add up.
  const std::string a = "{account=\"a@example.com\",direction=\"to_client\"}";
  double passed = 0, dropped = 0;
  for (int scrape = 0; scrape < 400 && passed + dropped < kQueued; ++scrape) {
    std::string page = httpExchange(metrics, "GET /metrics HTTP/1.1\r\nHost: m\r\n\r\n");
    passed = (accountSample(page, "vexlin_server_account_bytes_total" + a) - 5) / 1000;
    dropped = accountSample(page, "vexlin_server_account_dropped_datagrams_total" + a);
  }
  auto elapsed = Clock::now() - began;
  ASSERT_EQ(kQueued, passed + dropped);
  EXPECT_GT(dropped, 0);
  EXPECT_LE(passed * 1000 + 5, mostAtRate(elapsed));
  // What passed reached the client whole and in order.
  for (int i = 0; i < static_cast<int>(passed); ++i) EXPECT_EQ(datagram, readMessage(*data.ws));
}

}  // namespace
}  // namespace vexlin::test
