// What the tunnel's client (and so the local service) learns of the visitor, through the real
// server: the forwarding headers on every request of a kept-alive connection, a visitor's own
// replaced and a trusted proxy's extended, and the visitor's address taken from the PROXY
// header of a balancer in front, on the listener (before TLS too) and on a tcp tunnel's port.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/write.hpp>
#include <thread>

#include "server_harness.h"
#include "support/local_targets.h"
#include "tls_visitor.h"
#include "wire/proxy_protocol.h"

namespace vexlin::test {
namespace {

// The headers the server adds for a visitor at `node` (Forwarded's form of its address) over
// plain HTTP to `host`.
std::string added(const std::string& address, const std::string& node, const std::string& host,
                  const char* proto = "http") {
  return "X-Forwarded-For: " + address + "\r\nX-Forwarded-Proto: " + proto +
         "\r\nX-Forwarded-Host: " + host + "\r\nForwarded: for=" + node + ";proto=" + proto +
         ";host=\"" + host + "\"\r\n\r\n";
}

class ServerForwardingTest : public ::testing::Test {
 protected:
  explicit ServerForwardingTest(std::vector<std::string> args = {}, std::string limits = {})
      : server_(std::move(args), std::move(limits)) {}

  void SetUp() override {
    tunnel_ = openTunnel(io_, server_.port(), kTokenA, "http", "fwd");
    host_ = "fwd.localhost:" + std::to_string(server_.port());
  }

  // Writes each request on the visitor's connection in turn and gives what the tunnel's client
  // got of each: the first as the stream's preface, the others on its data connection, each
  // answered before the next is sent.
  std::vector<std::string> relay(tcp::socket& visitor, const std::vector<std::string>& requests) {
    std::vector<std::string> got;
    std::unique_ptr<WsClient> data;
    std::string fromData;
    for (std::size_t i = 0; i < requests.size(); ++i) {
      const std::string& request = requests[i];
      asio::write(visitor, asio::buffer(request));
      std::size_t body = request.size() - request.find("\r\n\r\n") - 4;
      if (i == 0) {
        GiveUpAfter giveUp(tunnel_.control->next_layer().native_handle(), std::chrono::seconds(10));
        auto [id, preface] = tunnel_.nextStream();
        if (id.empty()) return got;
        got.push_back(preface);
        data = openWebSocket(io_, server_.port(), "/_data/" + id, kTokenA).ws;
        if (!data) return got;
        data->binary(true);
      } else {
        GiveUpAfter giveUp(data->next_layer().native_handle(), std::chrono::seconds(10));
        while (fromData.find("\r\n\r\n") == std::string::npos ||
               fromData.size() < fromData.find("\r\n\r\n") + 4 + body) {
          auto message = readMessage(*data);
          if (!message) return got;
          fromData += *message;
        }
        got.push_back(std::exchange(fromData, {}));
      }
      data->write(asio::buffer(kOk));
      std::string answer;
      GiveUpAfter giveUp(visitor.native_handle(), std::chrono::seconds(10));
      asio::read_until(visitor, asio::dynamic_buffer(answer), "\r\n\r\nok");
    }
    return got;
  }

  ServerProcess server_;
  asio::io_context io_;
  Tunnel tunnel_;
  std::string host_;
};

TEST_F(ServerForwardingTest, EveryRequestOfAKeptAliveConnectionSaysWhoTheVisitorIs) {
  tcp::socket visitor = visitorFrom(io_, "127.0.0.1", server_.port());
  // The visitor's own forwarding headers, in any case, are replaced; a body is left alone.
  std::vector<std::string> got =
      relay(visitor, {"GET /1 HTTP/1.1\r\nHost: " + host_ + "\r\nX-Forwarded-For: 6.6.6.6\r\n\r\n",
                      "POST /2 HTTP/1.1\r\nforwarded: for=6.6.6.6\r\nHost: " + host_ +
                          "\r\nContent-Length: 29\r\nX-FORWARDED-HOST: evil\r\n\r\n"
                          "X-Forwarded-For: 6.6.6.6\r\n\r\n",
                      "GET /3 HTTP/1.1\r\nHost: " + host_ + "\r\n\r\n"});
  std::string ours = added("127.0.0.1", "127.0.0.1", host_);
  ASSERT_EQ(3u, got.size());
  EXPECT_EQ("GET /1 HTTP/1.1\r\nHost: " + host_ + "\r\n" + ours, got[0]);
  EXPECT_EQ("POST /2 HTTP/1.1\r\nHost: " + host_ + "\r\nContent-Length: 29\r\n" + ours +
                "X-Forwarded-For: 6.6.6.6\r\n\r\n",
            got[1]);
  EXPECT_EQ("GET /3 HTTP/1.1\r\nHost: " + host_ + "\r\n" + ours, got[2]);
}

class TrustedProxyTest : public ServerForwardingTest {
 protected:
  TrustedProxyTest() : ServerForwardingTest({"--trusted-proxy", "127.0.0.1/32"}) {}
};

TEST_F(TrustedProxyTest, AProxysChainIsExtendedAndAnyoneElsesReplaced) {
  const std::string sent = "X-Forwarded-For: 198.51.100.1\r\nX-Forwarded-Proto: https\r\n";
  tcp::socket proxy = visitorFrom(io_, "127.0.0.1", server_.port());
  std::vector<std::string> got =
      relay(proxy, {"GET / HTTP/1.1\r\nHost: " + host_ + "\r\n" + sent + "\r\n"});
  ASSERT_EQ(1u, got.size());
  EXPECT_EQ("GET / HTTP/1.1\r\nHost: " + host_ +
                "\r\nX-Forwarded-For: 198.51.100.1, 127.0.0.1\r\nX-Forwarded-Proto: https\r\n"
                "X-Forwarded-Host: " +
                host_ + "\r\nForwarded: for=127.0.0.1;proto=http;host=\"" + host_ + "\"\r\n\r\n",
            got[0]);

  tcp::socket stranger = visitorFrom(io_, "127.0.0.2", server_.port());
  got = relay(stranger, {"GET / HTTP/1.1\r\nHost: " + host_ + "\r\n" + sent + "\r\n"});
  ASSERT_EQ(1u, got.size());
  EXPECT_EQ("GET / HTTP/1.1\r\nHost: " + host_ + "\r\n" + added("127.0.0.2", "127.0.0.2", host_),
            got[0]);
}

// The balancer is 127.0.0.2; the tunnel's client and other visitors come from 127.0.0.1.
class ProxyProtocolTest : public ServerForwardingTest {
 protected:
  ProxyProtocolTest()
      : ServerForwardingTest(
            {"--accept-proxy-protocol", "127.0.0.2/32", "--metrics", "127.0.0.1:0"},
            "metricsSpacing=50ms") {}

  // The count of connections closed for a missing or malformed PROXY header.
  int badHeaders() {
    EXPECT_TRUE(server_.process().waitFor("/metrics\n", Stream::Err));
    const std::string& log = server_.process().err();
    std::size_t at = log.find("metrics on http://127.0.0.1:");
    if (at == std::string::npos) return -1;
    auto port = static_cast<std::uint16_t>(std::stoi(log.substr(at + 28)));
    std::string page = httpExchange(port, "GET /metrics HTTP/1.1\r\nHost: m\r\n\r\n");
    const std::string sample = "vexlin_server_refused_total{reason=\"bad_proxy_header\"} ";
    at = page.find(sample);
    return at == std::string::npos ? 0 : std::stoi(page.substr(at + sample.size()));
  }
};

TEST_F(ProxyProtocolTest, TheHeadersAddressIsTheVisitors) {
  struct Case {
    std::string header;
    std::string address, node;
  } cases[] = {
      {"PROXY TCP4 203.0.113.7 127.0.0.1 5555 80\r\n", "203.0.113.7", "203.0.113.7"},
      {server::encodeProxyV2({asio::ip::make_address("2001:db8::7"), 5555},
                             {asio::ip::make_address("::1"), 80}),
       "2001:db8::7", "\"[2001:db8::7]\""},
      // A health check of the balancer's own: the balancer is the visitor.
      {std::string("\r\n\r\n\0\r\nQUIT\n\x20\x00\x00\x00", 16), "127.0.0.2", "127.0.0.2"},
  };
  for (const Case& c : cases) {
    tcp::socket balancer = visitorFrom(io_, "127.0.0.2", server_.port());
    std::string request = "GET / HTTP/1.1\r\nHost: " + host_ + "\r\n\r\n";
    std::vector<std::string> got = relay(balancer, {c.header + request, request});
    ASSERT_EQ(2u, got.size()) << c.address;
    for (const std::string& head : got)
      EXPECT_EQ("GET / HTTP/1.1\r\nHost: " + host_ + "\r\n" + added(c.address, c.node, host_),
                head);
  }
}

TEST_F(ProxyProtocolTest, ABalancerWithoutAHeaderIsClosedAndAStrangersHeaderIsNoRequest) {
  tcp::socket balancer = visitorFrom(io_, "127.0.0.2", server_.port());
  asio::write(balancer, asio::buffer("GET / HTTP/1.1\r\nHost: " + host_ + "\r\n\r\n"));
  std::string answer;
  boost::system::error_code ec;
  {
    GiveUpAfter giveUp(balancer.native_handle(), std::chrono::seconds(10));
    asio::read(balancer, asio::dynamic_buffer(answer), ec);
  }
  EXPECT_TRUE(closedByPeer(ec)) << ec.message();
  EXPECT_EQ("", answer);
  EXPECT_EQ(1, badHeaders());

  answer = httpExchange(server_.port(),
                        "PROXY TCP4 203.0.113.7 127.0.0.1 5555 80\r\nGET / "
                        "HTTP/1.1\r\nHost: " +
                            host_ + "\r\n\r\n");
  EXPECT_EQ(400, statusOf(answer)) << answer;
}

TEST_F(ProxyProtocolTest, OnATcpTunnelsPortTheHeaderIsTakenOff) {
  Tunnel tcpTunnel = openTunnel(io_, server_.port(), kTokenA, "tcp", "raw");
  tcp::socket balancer = visitorFrom(io_, "127.0.0.2", portOf(tcpTunnel.url));
  asio::write(balancer,
              asio::buffer(std::string("PROXY TCP4 203.0.113.7 127.0.0.1 5555 80\r\nhello")));
  auto [id, preface] = tcpTunnel.nextStream();
  EXPECT_EQ("", preface);
  auto data = openWebSocket(io_, server_.port(), "/_data/" + id, kTokenA).ws;
  ASSERT_TRUE(data);
  GiveUpAfter giveUp(data->next_layer().native_handle(), std::chrono::seconds(10));
  std::string got;
  while (got.size() < 5) {
    auto message = readMessage(*data);
    if (!message) break;
    got += *message;
  }
  EXPECT_EQ("hello", got);

  // Without a header the connection ends, and no stream starts for it.
  tcp::socket bare = visitorFrom(io_, "127.0.0.2", portOf(tcpTunnel.url));
  asio::write(bare, asio::buffer(std::string("hello")));
  char byte;
  boost::system::error_code ec;
  {
    GiveUpAfter giveUpBare(bare.native_handle(), std::chrono::seconds(10));
    asio::read(bare, asio::buffer(&byte, 1), ec);
  }
  EXPECT_TRUE(closedByPeer(ec)) << ec.message();
  EXPECT_EQ(1, badHeaders());
  tcp::socket next = visitorFrom(io_, "127.0.0.2", portOf(tcpTunnel.url));
  asio::write(next, asio::buffer(std::string("PROXY UNKNOWN\r\nnext")));
  auto [nextId, nextPreface] = tcpTunnel.nextStream();
  auto nextData = openWebSocket(io_, server_.port(), "/_data/" + nextId, kTokenA).ws;
  ASSERT_TRUE(nextData);
  GiveUpAfter giveUpNext(nextData->next_layer().native_handle(), std::chrono::seconds(10));
  got.clear();
  while (got.size() < 4) {
    auto message = readMessage(*nextData);
    if (!message) break;
    got += *message;
  }
  EXPECT_EQ("next", got);
}

// A local http service's connection: answered with its request's head as the body, and closed.
void echoHead(tcp::socket& socket) {
  boost::system::error_code ec;
  std::string head;
  asio::read_until(socket, asio::dynamic_buffer(head), "\r\n\r\n", ec);
  std::string answer = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(head.size()) +
                       "\r\nConnection: close\r\n\r\n" + head;
  asio::write(socket, asio::buffer(answer), ec);
}

// A balancer (127.0.0.2) in front of the TLS listener: its PROXY header comes in the clear, the
// visitor's handshake after it, and the local service hears of the header's visitor over https.
TEST(ProxyProtocolBeforeTlsTest, TheHeaderPrecedesTheHandshakeAndNamesTheHttpsVisitor) {
  const TestCertificate& cert = trustedTestCertificate();
  TempDir dir;
  writeFile(dir / "cert.pem", cert.certPem);
  writeFile(dir / "key.pem", cert.keyPem);
  ServerProcess server({"--tls-cert", dir / "cert.pem", "--tls-key", dir / "key.pem",
                        "--accept-proxy-protocol", "127.0.0.2/32"});
  LocalService service(echoHead);
  SubprocessOptions options;
  options.unsetEnv = {"VEXLIN_CONFIG", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"};
  options.setEnv = {{"VEXLIN_TEST_SERVER", server.url()},
                    {"VEXLIN_TOKEN", kTokenA},
                    {"HOME", dir.path()},
                    {"XDG_CONFIG_HOME", dir / "xdg"}};
  Subprocess client(testBinary(), {"http", std::to_string(service.port()), "--name", "behind"},
                    options);
  ASSERT_TRUE(client.waitFor(" -> ", Stream::Out)) << client.err() << server.process().err();

  const std::string host = "behind.localhost:" + std::to_string(server.port());
  const std::string request = "GET /x HTTP/1.1\r\nHost: " + host + "\r\nConnection: close\r\n\r\n";
  TlsVisitor visitor(server.port(), "behind.localhost", "127.0.0.2",
                     server::encodeProxyV2({asio::ip::make_address("203.0.113.7"), 5555},
                                           {asio::ip::make_address("127.0.0.1"), 443}));
  ASSERT_EQ("", visitor.failure());
  visitor.write(request);
  std::string answer = visitor.readToEnd();
  EXPECT_EQ(200, statusOf(answer)) << answer;
  EXPECT_THAT(
      bodyOf(answer),
      ::testing::HasSubstr("\r\nX-Forwarded-For: 203.0.113.7\r\nX-Forwarded-Proto: https\r\n"))
      << answer;
  EXPECT_THAT(bodyOf(answer), ::testing::HasSubstr("\r\nForwarded: for=203.0.113.7;proto=https;"))
      << answer;

  // The balancer's connection without a header: no handshake, closed.
  TlsVisitor bare(server.port(), "behind.localhost", "127.0.0.2", {});
  EXPECT_NE("", bare.failure());
}

}  // namespace
}  // namespace vexlin::test
