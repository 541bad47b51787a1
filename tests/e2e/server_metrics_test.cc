// What vexlin-server tells its operator and its users: GET /metrics on the metrics listener
// (parsed here as Prometheus text; values move with traffic) and GET /api/tunnels, which shows
// an account its own open tunnels only.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <map>
#include <set>

#include "server_harness.h"

namespace vexlin::test {
namespace {

using ::testing::HasSubstr;

// Every sample of a Prometheus text page: "name{labels}" -> value. Fails the test on a line that
// is neither a comment nor a sample, or on a sample without a HELP and TYPE of its family.
std::map<std::string, double> parseMetrics(const std::string& text) {
  // Keys keep their labels exactly as written, so lookups depend on label order: `a{x="1",y="2"}
  // 3` is stored as `a{x="1",y="2"}` with the value 3.
  std::map<std::string, double> samples;
  // Families whose TYPE line has been read so far; a sample placed ahead of its TYPE line
  // therefore fails.
  std::set<std::string> typed;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    EXPECT_NE(std::string::npos, end) << "the last line has no line feed";
    if (end == std::string::npos) break;
    std::string line = text.substr(start, end - start);
    start = end + 1;
    if (line.rfind("# TYPE ", 0) == 0) {
      // 7 is the length of "# TYPE ": what remains of "# TYPE a counter" is "a counter", cut at
      // the space to "a".
      std::string rest = line.substr(7);
      typed.insert(rest.substr(0, rest.find(' ')));
      continue;
    }
    if (line.rfind("# HELP ", 0) == 0) continue;
    // The last space, because label values may contain spaces themselves.
    std::size_t space = line.rfind(' ');
    EXPECT_NE(std::string::npos, space) << line;
    if (space == std::string::npos) continue;
    std::string key = line.substr(0, space);
    // Without labels find() returns npos and substr keeps the whole key, so both forms of sample
    // are checked.
    EXPECT_TRUE(typed.contains(key.substr(0, key.find('{')))) << line;
    EXPECT_FALSE(samples.contains(key)) << "twice: " << line;
    samples[key] = std::stod(line.substr(space + 1));
  }
  return samples;
}

// Each test gets a new server of its own, so its counters start at zero and exact values can be
// expected. SetUp learns the metrics port, which the system chose, from the server's log.
class ServerMetricsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Waiting for the end of the line ensures that all digits of the port before it have arrived.
    // A failed assertion here keeps the test body from running.
    ASSERT_TRUE(server_.process().waitFor("/metrics\n", Stream::Err)) << server_.process().err();
    const std::string& log = server_.process().err();
    std::size_t at = log.find("metrics on http://127.0.0.1:");
    ASSERT_NE(std::string::npos, at);
    // 28 is the length of the text searched for above, so the number starts right after its colon
    // and stoi stops at the slash.
    metricsPort_ = static_cast<std::uint16_t>(std::stoi(log.substr(at + 28)));
  }
  void TearDown() override {
    if (HasFailure()) std::cerr << "server's log:\n" << server_.process().err();
  }
  std::map<std::string, double> scrape() {
    std::string answer = httpExchange(metricsPort_, "GET /metrics HTTP/1.1\r\nHost: m\r\n\r\n");
    EXPECT_EQ(200, statusOf(answer)) << answer;
    EXPECT_THAT(answer, HasSubstr("Content-Type: text/plain; version=0.0.4; charset=utf-8\r\n"));
    return parseMetrics(bodyOf(answer));
  }
  std::string tunnelsOf(const std::string& token) {
    return httpExchange(
        server_.port(),
        "GET /api/tunnels HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer " + token + "\r\n\r\n");
  }

  // Scrapes in a row each get a fresh page without waiting out the second between snapshots.
  ServerProcess server_{{"--metrics", "127.0.0.1:0"}, "metricsSpacing=50ms"};
  std::uint16_t metricsPort_ = 0;
  asio::io_context io_;
};

TEST_F(ServerMetricsTest, ValuesFollowTunnelsStreamsBytesAndRefusals) {
  auto before = scrape();
  // operator[] yields 0 for a sample the page lacks, so these two lines accept a missing sample as
  // well as a zero.
  EXPECT_EQ(0, before["vexlin_server_tunnels_open{type=\"tcp\"}"]);
  EXPECT_EQ(0, before["vexlin_server_streams_total"]);

  // An endpoint with a quote and a backslash shows up escaped in the labels.
  auto tcpTunnel = openTunnel(io_, server_.port(), kTokenA, "tcp", "m1", R"("e\"p\\1")");
  auto udpTunnel = openTunnel(io_, server_.port(), kTokenB, "udp", "u1");
  // The endpoint's value is e"p\1; JSON and the label format both escape the quote and the
  // backslash with a backslash, so the text looks the same in both.
  const std::string m1 = R"(name="m1",type="tcp",endpoint="e\"p\\1")";
  tcp::socket visitor(io_);
  visitor.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), portOf(tcpTunnel.url)));
  auto [id, preface] = tcpTunnel.nextStream();
  auto data = openWebSocket(io_, server_.port(), "/_data/" + id, kTokenA);
  ASSERT_TRUE(data.ws);
  data.ws->binary(true);
  asio::write(visitor, asio::buffer(std::string(1000, 'v')));
  // The server may split the bytes over several messages, so their sizes are added up until all
  // 1000 have come.
  std::size_t received = 0;
  while (received < 1000) received += readMessage(*data.ws)->size();
  data.ws->write(asio::buffer(std::string(300, 'c')));
  std::string back(300, '\0');
  // Returns only when all 300 bytes are in, so they have passed through the server before the
  // scrape.
  asio::read(visitor, asio::buffer(back));

  udp::socket udpVisitor(io_, udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  udpVisitor.send_to(asio::buffer(std::string("12345")),
                     udp::endpoint(asio::ip::make_address("127.0.0.1"), portOf(udpTunnel.url)));
  auto [udpId, udpPreface] = udpTunnel.nextStream();
  auto udpData = openWebSocket(io_, server_.port(), "/_data/" + udpId, kTokenB);
  ASSERT_TRUE(udpData.ws);
  // The datagram comes as one message. It adds 5 bytes to the 1000 from the tcp visitor, hence
  // 1005 in the table.
  EXPECT_EQ("12345", readMessage(*udpData.ws));

  // One refusal at the upgrade and one after it, each counted under its own reason.
  EXPECT_EQ(401, openWebSocket(io_, server_.port(), "/_control", "no-such-token").status);
  EXPECT_THAT(openWith(io_, server_.port(), kTokenA, "{"), HasSubstr("close 4000"));

  // Everything sent above has been read at its far end by now. The tcp visitor and the udp flow
  // are one stream each, which makes 2 open and 2 in total.
  auto during = scrape();
  struct Case {
    std::string sample;
    double value;
  } cases[] = {
      {"vexlin_server_tunnels_open{type=\"tcp\"}", 1},
      {"vexlin_server_tunnels_open{type=\"udp\"}", 1},
      {"vexlin_server_tunnels_open{type=\"http\"}", 0},
      {"vexlin_server_streams_open", 2},
      {"vexlin_server_streams_total", 2},
      {"vexlin_server_bytes_total{direction=\"to_client\"}", 1005},
      {"vexlin_server_bytes_total{direction=\"to_visitor\"}", 300},
      {"vexlin_server_udp_flows_open", 1},
      {"vexlin_server_udp_flows_total", 1},
      {"vexlin_server_refused_total{reason=\"unknown_token\"}", 1},
      {"vexlin_server_refused_total{reason=\"malformed_request\"}", 1},
      {"vexlin_server_tunnel_streams_open{" + m1 + "}", 1},
      {"vexlin_server_tunnel_streams_total{" + m1 + "}", 1},
      {"vexlin_server_tunnel_bytes_total{" + m1 + ",direction=\"to_client\"}", 1000},
      {"vexlin_server_tunnel_bytes_total{" + m1 + ",direction=\"to_visitor\"}", 300},
      {R"(vexlin_server_tunnel_udp_flows_open{name="u1",type="udp",endpoint=""})", 1},
  };
  for (const Case& c : cases) {
    // Asked before operator[], which would insert a missing sample as 0 and let the rows that
    // expect 0 pass.
    ASSERT_TRUE(during.contains(c.sample)) << c.sample;
    EXPECT_EQ(c.value, during[c.sample]) << c.sample;
  }

  // The stream ends: open counts fall, totals stay.
  visitor.close();
  // Waits until the visitor's leaving has reached the data connection.
  EXPECT_FALSE(readMessage(*data.ws));
  // Drops the connection without a close handshake. The server notices in its own time, so the log
  // line is awaited before scraping.
  tcpTunnel.control->next_layer().close();
  ASSERT_TRUE(server_.process().waitFor("tunnel m1 closed", Stream::Err));
  auto after = scrape();
  EXPECT_EQ(0, after["vexlin_server_tunnels_open{type=\"tcp\"}"]);
  EXPECT_EQ(2, after["vexlin_server_streams_total"]);
  // The server-wide total keeps the closed tunnel's 1000 bytes, while the samples labelled with
  // that tunnel leave the page.
  EXPECT_EQ(1005, after["vexlin_server_bytes_total{direction=\"to_client\"}"]);
  EXPECT_FALSE(after.contains("vexlin_server_tunnel_streams_total{" + m1 + "}"));

  // Only GET /metrics is served there.
  EXPECT_EQ(404, statusOf(httpExchange(metricsPort_, "GET / HTTP/1.1\r\nHost: m\r\n\r\n")));
  EXPECT_EQ(405, statusOf(httpExchange(metricsPort_, "POST /metrics HTTP/1.1\r\nHost: m\r\n\r\n")));
}

// An http visitor's first bytes reach the client inside the stream's announcement: they count
// toward the client like every relayed byte (the forwarding headers included), in the totals,
// the tunnel's figure and its API.
TEST_F(ServerMetricsTest, RequestHeadsCountAsBytesToTheClient) {
  auto web = openTunnel(io_, server_.port(), kTokenA, "http", "h1");
  // Http visitors all come to the server's own port; the name in the Host header picks the tunnel.
  const std::string host = "h1.localhost:" + std::to_string(server_.port());
  const std::string heads[] = {
      "GET / HTTP/1.1\r\nHost: " + host + "\r\n\r\n",
      "GET /longer/path?q=1 HTTP/1.1\r\nHost: " + host + "\r\nAccept: */*\r\n\r\n"};
  // Keeps the visitors connected until the test ends, so their streams are not cut off before the
  // figures are read.
  std::vector<std::unique_ptr<tcp::socket>> visitors;
  std::size_t sent = 0;
  for (const std::string& head : heads) {
    visitors.push_back(std::make_unique<tcp::socket>(io_));
    visitors.back()->connect(loopback(server_.port()));
    asio::write(*visitors.back(), asio::buffer(head));
    EXPECT_EQ(asRouted(head), web.nextStream().second);
    // Counts the head as forwarded, not as written. For h1.localhost:43127 the added headers take
    // 28 + 25 + 38 + 63 = 154 bytes per request.
    sent += asRouted(head).size();
  }
  auto page = scrape();
  EXPECT_EQ(sent, page["vexlin_server_bytes_total{direction=\"to_client\"}"]);
  EXPECT_EQ(sent, page[R"(vexlin_server_tunnel_bytes_total{name="h1",type="http",endpoint="",)"
                       R"(direction="to_client"})"]);
  // The comma ends the number, so 412 would not match inside 4120.
  EXPECT_THAT(tunnelsOf(kTokenA), HasSubstr("\"bytes_to_client\":" + std::to_string(sent) + ","));
}

TEST_F(ServerMetricsTest, ApiTunnelsShowsEachAccountOnlyItsOwn) {
  // The three variables keep their control connections open, and with them the tunnels, until the
  // lists are read.
  auto a1 = openTunnel(io_, server_.port(), kTokenA, "http", "a-web", R"("ep-a")");
  auto a2 = openTunnel(io_, server_.port(), kTokenA, "tcp", "a-tcp");
  auto b1 = openTunnel(io_, server_.port(), kTokenB, "udp", "b-udp");

  auto answerA = tunnelsOf(kTokenA);
  ASSERT_EQ(200, statusOf(answerA)) << answerA;
  EXPECT_THAT(answerA, HasSubstr("Content-Type: application/json"));
  // The whole text is compared, which pins the order too: a-tcp comes before a-web although it was
  // opened second.
  EXPECT_EQ(
      "["
      R"({"name":"a-tcp","type":"tcp","url":")" +
          a2.url +
          R"(","endpoint":"","streams":0,"streams_total":0,"bytes_to_client":0,"bytes_to_visitor":0},)"
          R"({"name":"a-web","type":"http","url":")" +
          a1.url +
          R"(","endpoint":"ep-a","streams":0,"streams_total":0,"bytes_to_client":0,"bytes_to_visitor":0})"
          "]\n",
      bodyOf(answerA));
  // The size check proves that none of the first account's tunnels appear, and it guards the [0]
  // below.
  auto listB = parseJson(bodyOf(tunnelsOf(kTokenB)));
  ASSERT_EQ(1u, listB.as_array().size());
  EXPECT_EQ("b-udp", listB.as_array()[0].as_object().at("name").as_string());
  EXPECT_EQ(b1.url, listB.as_array()[0].as_object().at("url").as_string());
  // An unknown token is refused outright instead of getting an empty list.
  EXPECT_EQ(401, statusOf(tunnelsOf("no-such-token")));
}

}  // namespace
}  // namespace vexlin::test
