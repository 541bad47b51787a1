// vexlin-server's caps, set small: streams waiting for their data connection (an http visitor
// beyond them gets 503, a tcp visitor is closed), udp visitors per tunnel, datagrams waiting for
// the client, and a port range with no port left (the control connection closes with 4003).
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include "server_harness.h"

namespace vexlin::test {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

std::string openRequest(const std::string& type, const std::string& name) {
  return R"({"endpoint":"","name":")" + name + R"(","op":"open","type":")" + type + "\"}";
}

class ServerCapsTest : public ::testing::Test {
 protected:
  void TearDown() override {
    if (HasFailure()) std::cerr << "server's log:\n" << server_.process().err();
  }
  std::string head(const std::string& name) {
    return "GET / HTTP/1.1\r\nHost: " + name + ".localhost:" + std::to_string(server_.port()) +
           "\r\n\r\n";
  }
  // Connects an http visitor of the tunnel `name` and sends its request head.
  std::unique_ptr<tcp::socket> httpVisitor(const std::string& name) {
    auto visitor = std::make_unique<tcp::socket>(io_);
    visitor->connect(loopback(server_.port()));
    asio::write(*visitor, asio::buffer(head(name)));
    return visitor;
  }
  // A udp visitor: a socket of its own, so an address of its own.
  std::unique_ptr<udp::socket> udpVisitor() {
    return std::make_unique<udp::socket>(io_,
                                         udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  }
  // One sample of GET /metrics.
  double metric(const std::string& sample) {
    const std::string& log = server_.process().err();
    std::size_t at = log.find("metrics on http://127.0.0.1:");
    EXPECT_NE(std::string::npos, at) << log;
    if (at == std::string::npos) return -1;
    auto port = static_cast<std::uint16_t>(std::stoi(log.substr(at + 28)));
    std::string page = httpExchange(port, "GET /metrics HTTP/1.1\r\nHost: m\r\n\r\n");
    std::size_t line = page.find("\n" + sample + " ");
    EXPECT_NE(std::string::npos, line) << page;
    if (line == std::string::npos) return -1;
    return std::stod(page.substr(line + sample.size() + 2));
  }

  ServerProcess server_{{"--max-pending-streams", "2", "--max-udp-flows", "2", "--udp-queue", "3",
                         "--metrics", "127.0.0.1:0"}};
  asio::io_context io_;
};

TEST_F(ServerCapsTest, VisitorsBeyondThePendingStreamsAreTurnedAway) {
  ASSERT_TRUE(server_.process().waitFor("/metrics\n", Stream::Err));
  auto web = openTunnel(io_, server_.port(), kTokenA, "http", "busy");
  auto first = httpVisitor("busy");
  auto second = httpVisitor("busy");
  auto [firstId, firstPreface] = web.nextStream();
  web.nextStream();
  // Two streams wait for the client: the third visitor is answered at once.
  auto answer = httpExchange(server_.port(), head("busy"));
  EXPECT_EQ(503, statusOf(answer)) << answer;
  EXPECT_THAT(answer, HasSubstr("The tunnel is busy; try again.\n"));
  // Once the client takes one of them, there is room for one more.
  auto data = openWebSocket(io_, server_.port(), "/_data/" + firstId, kTokenA);
  ASSERT_TRUE(data.ws);
  auto fourth = httpVisitor("busy");
  auto [fourthId, fourthPreface] = web.nextStream();
  EXPECT_THAT(fourthPreface, StartsWith("GET / HTTP/1.1\r\n"));

  // A tcp tunnel: the visitor beyond the cap is accepted and closed, nothing is announced.
  auto raw = openTunnel(io_, server_.port(), kTokenA, "tcp", "");
  tcp::socket a(io_), b(io_), c(io_);
  a.connect(loopback(portOf(raw.url)));
  b.connect(loopback(portOf(raw.url)));
  auto [aId, aPreface] = raw.nextStream();
  raw.nextStream();
  c.connect(loopback(portOf(raw.url)));
  char byte;
  boost::system::error_code ec;
  c.read_some(asio::buffer(&byte, 1), ec);
  EXPECT_TRUE(ec == asio::error::eof || ec == asio::error::connection_reset) << ec.message();
  auto aData = openWebSocket(io_, server_.port(), "/_data/" + aId, kTokenA);
  ASSERT_TRUE(aData.ws);
  tcp::socket d(io_);
  d.connect(loopback(portOf(raw.url)));
  auto [dId, dPreface] = raw.nextStream();
  EXPECT_NE(aId, dId);
}

TEST_F(ServerCapsTest, UdpVisitorsAndTheirQueuedDatagramsAreCapped) {
  ASSERT_TRUE(server_.process().waitFor("/metrics\n", Stream::Err));
  auto tunnel = openTunnel(io_, server_.port(), kTokenA, "udp", "");
  udp::endpoint publicPort(asio::ip::make_address("127.0.0.1"), portOf(tunnel.url));
  auto first = udpVisitor();
  for (std::string datagram : {"d1", "d2", "d3", "d4", "d5"})
    first->send_to(asio::buffer(datagram), publicPort);
  auto [firstId, firstPreface] = tunnel.nextStream();
  // The server reads the port's datagrams in order: once the second visitor's stream is
  // announced, all five of the first are in (or past) its queue.
  auto second = udpVisitor();
  second->send_to(asio::buffer(std::string("s1")), publicPort);
  auto [secondId, secondPreface] = tunnel.nextStream();
  auto data = openWebSocket(io_, server_.port(), "/_data/" + firstId, kTokenA);
  ASSERT_TRUE(data.ws);
  EXPECT_EQ("d1", readMessage(*data.ws));
  EXPECT_EQ("d2", readMessage(*data.ws));
  EXPECT_EQ("d3", readMessage(*data.ws));
  // A third visitor while two are served: dropped. The first visitor's next datagram, read by
  // the client, shows that the server has been through the third one's.
  auto third = udpVisitor();
  third->send_to(asio::buffer(std::string("t1")), publicPort);
  first->send_to(asio::buffer(std::string("after")), publicPort);
  EXPECT_EQ("after", readMessage(*data.ws));  // d4 and d5 were dropped
  EXPECT_EQ(2, metric("vexlin_server_udp_flows_total"));
  EXPECT_EQ(2, metric("vexlin_server_udp_flows_open"));
}

// A client that reads nothing of its control connection cannot grow the server: what waits for it
// is bounded (--control-queue), visitors beyond the bound get 503 at once, the announcements of
// streams that ended meanwhile are dropped, and once the client reads the tunnel works again.
TEST(ServerControlQueueTest, AClientThatReadsNothingHasVisitorsTurnedAwayNotQueued) {
  ServerProcess server(
      {"--control-queue", "262144", "--stream-wait", "1", "--max-pending-streams", "10000"});
  asio::io_context io;
  auto tunnel = openTunnel(io, server.port(), kTokenA, "http", "slow");
  const std::string host = "slow.localhost:" + std::to_string(server.port());
  auto head = [&](const std::string& path) {
    return "GET " + path + " HTTP/1.1\r\nHost: " + host + "\r\nX-Pad: " + std::string(15000, 'p') +
           "\r\n\r\n";
  };
  // About 8 MB of announcements: more than the sockets between server and client take in while
  // the client reads nothing (the server's send buffer grows to 4 MB at most).
  constexpr int kVisitors = 400;
  std::vector<std::unique_ptr<tcp::socket>> visitors;
  for (int i = 0; i < kVisitors; ++i) {
    visitors.push_back(std::make_unique<tcp::socket>(io));
    visitors.back()->connect(loopback(server.port()));
    asio::write(*visitors.back(), asio::buffer(head("/" + std::to_string(i))));
  }
  int turnedAway = 0, notTaken = 0;
  for (auto& visitor : visitors) {
    std::string answer;
    boost::system::error_code ec;
    asio::read(*visitor, asio::dynamic_buffer(answer), ec);
    if (answer.find("503") == 9 && answer.find("not keeping up") != std::string::npos)
      ++turnedAway;
    else if (statusOf(answer) == 502)
      ++notTaken;
    else
      ADD_FAILURE() << answer.substr(0, 80);
  }
  EXPECT_GT(turnedAway, 0);
  EXPECT_EQ(kVisitors, turnedAway + notTaken);

  // The client reads again: the announcements still waiting for it were dropped as their
  // streams ended, and a new visitor is announced and served.
  auto again = std::make_unique<tcp::socket>(io);
  again->connect(loopback(server.port()));
  asio::write(*again,
              asio::buffer(std::string("GET /again HTTP/1.1\r\nHost: ") + host + "\r\n\r\n"));
  int stale = 0;
  auto data = joinStreamStartingWith(io, server.port(), kTokenA, tunnel, "GET /again ", stale);
  ASSERT_TRUE(data);
  data->write(asio::buffer(std::string("HTTP/1.1 204 No Content\r\n\r\n")));
  std::string answer(25, '\0');
  asio::read(*again, asio::buffer(answer));
  EXPECT_EQ("HTTP/1.1 204 No Content\r\n", answer);
  EXPECT_LT(stale, notTaken);
}

TEST(ServerPortPoolTest, ATunnelWithNoPortLeftIsRefusedWith4003) {
  // A range of one tcp port, free for the server; a range of one udp port that a socket here
  // holds.
  HeldTcpPort tcpPort;
  HeldUdpPort udpPort;
  ASSERT_TRUE(tcpPort.held() && udpPort.held());
  ServerProcess server(
      {"--tcp-ports", std::to_string(tcpPort.port()) + "-" + std::to_string(tcpPort.port()),
       "--udp-ports", std::to_string(udpPort.port()) + "-" + std::to_string(udpPort.port())});
  asio::io_context io;
  auto only = openTunnel(io, server.port(), kTokenA, "tcp", "");
  EXPECT_EQ("tcp://localhost:" + std::to_string(tcpPort.port()), only.url);
  EXPECT_EQ("close 4003: no free tcp port on the server",
            openWith(io, server.port(), kTokenB, openRequest("tcp", "")));
  EXPECT_EQ("close 4003: no free udp port on the server",
            openWith(io, server.port(), kTokenB, openRequest("udp", "")));
  // The refused tunnels took nothing: an http tunnel needs no port and opens.
  auto web = openTunnel(io, server.port(), kTokenB, "http", "");
  EXPECT_THAT(web.url, StartsWith("http://"));
  // The operator sees why.
  EXPECT_TRUE(server.process().waitFor("control refused (4003): no free udp port on the server",
                                       Stream::Err));
}

}  // namespace
}  // namespace vexlin::test
