// The text of GET /metrics for a fixed snapshot, whole: scrapers and dashboards read these exact
// names, labels and lines.
#include "metrics.h"

#include <gtest/gtest.h>

#include <limits>

namespace vexlin::server {
namespace {

// Prints as 18446744073709551615, which would come out wrong if a counter passed through a signed
// or floating-point type on its way to the page.
constexpr std::uint64_t kMaxCount = std::numeric_limits<std::uint64_t>::max();

// Shared by the whole-page test and the node test, so a changed figure here also changes the
// expected lines in both. An account's figures are bytes to the client, bytes to the visitor,
// rate, then dropped datagrams to the client and to the visitor: 1500, 12300, 10485760, 3 and 4
// for the first.
MetricsSnapshot threeTunnels() {
  MetricsSnapshot s;
  // In order: streams in all, streams open, bytes to the client, bytes to the visitor, UDP flows
  // in all, flows open. They deliberately need not add up from the tunnels below (7 streams here,
  // 3 + 1 + 2 = 6 there), because the page prints the totals as given. The reasons stand here in
  // the other order than on the page, where malformed_request comes first.
  s.totals =
      TotalCounts{{7, 2, 1005, kMaxCount, 3, 1}, {{"unknown_token", 2}, {"malformed_request", 1}}};
  // The counts have the same order as the totals: 3 streams, 1 open, 500 bytes to the client,
  // 12000 to the visitor. The empty endpoint is still printed, as endpoint="", so the samples of a
  // metric keep the same labels.
  s.add("a-web", "http", "", TunnelCounts{3, 1, 500, 12000, 0, 0});
  // Backslash, quote and line feed are escaped in every label.
  s.add("m1", "tcp", "e\"p\\1\nx", TunnelCounts{1, 1, 1000, 300, 0, 0});
  // The only tunnel with a line under tunnel_udp_flows_open, which leaves out other types even at
  // 0. That line shows the last figure, 1 flow open; the 2 before it does not appear for a single
  // tunnel.
  s.add("u1", "udp", "dash", TunnelCounts{2, 0, 5, 0, 2, 1});
  // An account's address is escaped like any label value.
  s.accounts = {{"a@example.com", 1500, 12300, 10485760, 3, 4}, {"q\"b\\@x", 5, 0, 0, 0, 0}};
  return s;
}

// The pages are compared byte for byte, so the order of the metrics, the help texts and the line
// feed at the end all count. With nothing counted, metrics whose labels are fixed still print 0,
// while those by reason, account or tunnel have just their HELP and TYPE lines.
TEST(MetricsTextTest, IsTheWholePage) {
  struct Case {
    const char* what;
    MetricsSnapshot snapshot;
    // Written as a raw string, so a backslash in it is a real character of the page. The endpoint
    // of m1 has 7 characters, among them a quote, a backslash and a line feed; each of these three
    // takes two on the page, which makes 10.
    std::string page;
  } cases[] = {
      {"nothing counted yet", MetricsSnapshot{},
       R"(# HELP vexlin_server_tunnels_open Tunnels open now, by type.
# TYPE vexlin_server_tunnels_open gauge
vexlin_server_tunnels_open{type="http"} 0
vexlin_server_tunnels_open{type="tcp"} 0
vexlin_server_tunnels_open{type="udp"} 0
# HELP vexlin_server_streams_open Streams joined to their data connection now.
# TYPE vexlin_server_streams_open gauge
vexlin_server_streams_open 0
# HELP vexlin_server_streams_total Streams joined to their data connection.
# TYPE vexlin_server_streams_total counter
vexlin_server_streams_total 0
# HELP vexlin_server_bytes_total Bytes relayed, to_client: from visitors to clients, to_visitor: the other way.
# TYPE vexlin_server_bytes_total counter
vexlin_server_bytes_total{direction="to_client"} 0
vexlin_server_bytes_total{direction="to_visitor"} 0
# HELP vexlin_server_udp_flows_open UDP visitor addresses with a stream now.
# TYPE vexlin_server_udp_flows_open gauge
vexlin_server_udp_flows_open 0
# HELP vexlin_server_udp_flows_total UDP visitor addresses that got a stream.
# TYPE vexlin_server_udp_flows_total counter
vexlin_server_udp_flows_total 0
# HELP vexlin_server_refused_total Refused handshakes and requests, by reason.
# TYPE vexlin_server_refused_total counter
# HELP vexlin_server_account_bytes_total Bytes relayed for each account's tunnels since its first tunnel of this run.
# TYPE vexlin_server_account_bytes_total counter
# HELP vexlin_server_account_dropped_datagrams_total UDP datagrams of each account dropped for going over its rate.
# TYPE vexlin_server_account_dropped_datagrams_total counter
# HELP vexlin_server_account_rate_bytes Each account's rate in bytes per second, each direction; 0: unlimited.
# TYPE vexlin_server_account_rate_bytes gauge
# HELP vexlin_server_tunnel_streams_open Open streams of each open tunnel.
# TYPE vexlin_server_tunnel_streams_open gauge
# HELP vexlin_server_tunnel_streams_total Streams of each open tunnel.
# TYPE vexlin_server_tunnel_streams_total counter
# HELP vexlin_server_tunnel_bytes_total Bytes relayed by each open tunnel.
# TYPE vexlin_server_tunnel_bytes_total counter
# HELP vexlin_server_tunnel_udp_flows_open UDP flows of each open udp tunnel.
# TYPE vexlin_server_tunnel_udp_flows_open gauge
)"},
      {"three tunnels, one of each type", threeTunnels(),
       R"(# HELP vexlin_server_tunnels_open Tunnels open now, by type.
# TYPE vexlin_server_tunnels_open gauge
vexlin_server_tunnels_open{type="http"} 1
vexlin_server_tunnels_open{type="tcp"} 1
vexlin_server_tunnels_open{type="udp"} 1
# HELP vexlin_server_streams_open Streams joined to their data connection now.
# TYPE vexlin_server_streams_open gauge
vexlin_server_streams_open 2
# HELP vexlin_server_streams_total Streams joined to their data connection.
# TYPE vexlin_server_streams_total counter
vexlin_server_streams_total 7
# HELP vexlin_server_bytes_total Bytes relayed, to_client: from visitors to clients, to_visitor: the other way.
# TYPE vexlin_server_bytes_total counter
vexlin_server_bytes_total{direction="to_client"} 1005
vexlin_server_bytes_total{direction="to_visitor"} 18446744073709551615
# HELP vexlin_server_udp_flows_open UDP visitor addresses with a stream now.
# TYPE vexlin_server_udp_flows_open gauge
vexlin_server_udp_flows_open 1
# HELP vexlin_server_udp_flows_total UDP visitor addresses that got a stream.
# TYPE vexlin_server_udp_flows_total counter
vexlin_server_udp_flows_total 3
# HELP vexlin_server_refused_total Refused handshakes and requests, by reason.
# TYPE vexlin_server_refused_total counter
vexlin_server_refused_total{reason="malformed_request"} 1
vexlin_server_refused_total{reason="unknown_token"} 2
# HELP vexlin_server_account_bytes_total Bytes relayed for each account's tunnels since its first tunnel of this run.
# TYPE vexlin_server_account_bytes_total counter
vexlin_server_account_bytes_total{account="a@example.com",direction="to_client"} 1500
vexlin_server_account_bytes_total{account="a@example.com",direction="to_visitor"} 12300
vexlin_server_account_bytes_total{account="q\"b\\@x",direction="to_client"} 5
vexlin_server_account_bytes_total{account="q\"b\\@x",direction="to_visitor"} 0
# HELP vexlin_server_account_dropped_datagrams_total UDP datagrams of each account dropped for going over its rate.
# TYPE vexlin_server_account_dropped_datagrams_total counter
vexlin_server_account_dropped_datagrams_total{account="a@example.com",direction="to_client"} 3
vexlin_server_account_dropped_datagrams_total{account="a@example.com",direction="to_visitor"} 4
vexlin_server_account_dropped_datagrams_total{account="q\"b\\@x",direction="to_client"} 0
vexlin_server_account_dropped_datagrams_total{account="q\"b\\@x",direction="to_visitor"} 0
# HELP vexlin_server_account_rate_bytes Each account's rate in bytes per second, each direction; 0: unlimited.
# TYPE vexlin_server_account_rate_bytes gauge
vexlin_server_account_rate_bytes{account="a@example.com"} 10485760
vexlin_server_account_rate_bytes{account="q\"b\\@x"} 0
# HELP vexlin_server_tunnel_streams_open Open streams of each open tunnel.
# TYPE vexlin_server_tunnel_streams_open gauge
vexlin_server_tunnel_streams_open{name="a-web",type="http",endpoint=""} 1
vexlin_server_tunnel_streams_open{name="m1",type="tcp",endpoint="e\"p\\1\nx"} 1
vexlin_server_tunnel_streams_open{name="u1",type="udp",endpoint="dash"} 0
# HELP vexlin_server_tunnel_streams_total Streams of each open tunnel.
# TYPE vexlin_server_tunnel_streams_total counter
vexlin_server_tunnel_streams_total{name="a-web",type="http",endpoint=""} 3
vexlin_server_tunnel_streams_total{name="m1",type="tcp",endpoint="e\"p\\1\nx"} 1
vexlin_server_tunnel_streams_total{name="u1",type="udp",endpoint="dash"} 2
# HELP vexlin_server_tunnel_bytes_total Bytes relayed by each open tunnel.
# TYPE vexlin_server_tunnel_bytes_total counter
vexlin_server_tunnel_bytes_total{name="a-web",type="http",endpoint="",direction="to_client"} 500
vexlin_server_tunnel_bytes_total{name="a-web",type="http",endpoint="",direction="to_visitor"} 12000
vexlin_server_tunnel_bytes_total{name="m1",type="tcp",endpoint="e\"p\\1\nx",direction="to_client"} 1000
vexlin_server_tunnel_bytes_total{name="m1",type="tcp",endpoint="e\"p\\1\nx",direction="to_visitor"} 300
vexlin_server_tunnel_bytes_total{name="u1",type="udp",endpoint="dash",direction="to_client"} 5
vexlin_server_tunnel_bytes_total{name="u1",type="udp",endpoint="dash",direction="to_visitor"} 0
# HELP vexlin_server_tunnel_udp_flows_open UDP flows of each open udp tunnel.
# TYPE vexlin_server_tunnel_udp_flows_open gauge
vexlin_server_tunnel_udp_flows_open{name="u1",type="udp",endpoint="dash"} 1
)"},
  };
  // The name of the case is printed on failure, as the two pages differ in many lines.
  for (const Case& c : cases) EXPECT_EQ(c.page, metricsText(c.snapshot)) << c.what;
}

// On a node every sample ends with the node's id, escaped as any label value; the page is the
// same lines otherwise.
TEST(MetricsTextTest, OnANodeEverySampleNamesTheNode) {
  // Both snapshots hold the same figures and differ in the node alone, so any other difference
  // between the two pages comes from the label.
  MetricsSnapshot single = threeTunnels();
  MetricsSnapshot node = threeTunnels();
  // The value is n, a quote, 1 and a backslash: 4 characters that become 6 on the page, to show
  // that the node is escaped too.
  node.node = "n\"1\\";
  const std::string page = metricsText(node);
  // The label as the page has it, already escaped; the loop that strips it searches for this exact
  // text.
  const std::string label = R"(node="n\"1\\")";
  // One line for each shape of sample: with a fixed label, with no other label, by reason, and by
  // tunnel. The node is last in each. The line feeds put around the line in the search make it
  // match a whole line and not a part of a longer one.
  for (
      const std::string line : {
          R"(vexlin_server_tunnels_open{type="tcp",node="n\"1\\"} 1)",
          R"(vexlin_server_streams_open{node="n\"1\\"} 2)",
          R"(vexlin_server_refused_total{reason="unknown_token",node="n\"1\\"} 2)",
          R"(vexlin_server_tunnel_streams_total{name="m1",type="tcp",endpoint="e\"p\\1\nx",node="n\"1\\"} 1)",
          R"(vexlin_server_tunnel_bytes_total{name="a-web",type="http",endpoint="",direction="to_visitor",node="n\"1\\"} 12000)",
          R"(vexlin_server_tunnel_udp_flows_open{name="u1",type="udp",endpoint="dash",node="n\"1\\"} 1)",
      })
    EXPECT_NE(std::string::npos, page.find("\n" + line + "\n")) << line << "\n" << page;
  // Taking the label out of each sample gives the single server's page back.
  std::string stripped = page;
  // Two forms are needed. After other labels the node follows a comma, so {type="tcp",node=...}
  // goes back to {type="tcp"}. Where it is the only label the braces must go as well, or an empty
  // pair would be left that the single server's page does not have. Each erase shortens the text,
  // so the search ends once no label is left.
  for (const std::string& cut : {"," + label, "{" + label + "}"})
    for (std::size_t at; (at = stripped.find(cut)) != std::string::npos;)
      stripped.erase(at, cut.size());
  // Also shows that the HELP and TYPE lines and the order of the samples are the same with a node
  // as without one.
  EXPECT_EQ(metricsText(single), stripped);
}

// A tunnel without a node has no "node" key at all, rather than an empty one, so the JSON of a
// single server does not change.
TEST(MetricsTextTest, ApiTunnelsNameTheNodeOnlyWhenThereIsOne) {
  // The fields not named here keep their defaults, which the expected text shows as an empty
  // endpoint and four zeros.
  TunnelSample here{.name = "web", .type = "http", .url = "http://web.localhost/"};
  TunnelSample there = here;
  there.node = "n2";
  // The adjacent raw strings join into one line without spaces or line feeds. The objects come in
  // the order given, with the node as the last key of the second.
  EXPECT_EQ(R"([{"name":"web","type":"http","url":"http://web.localhost/","endpoint":"",)"
            R"("streams":0,"streams_total":0,"bytes_to_client":0,"bytes_to_visitor":0},)"
            R"({"name":"web","type":"http","url":"http://web.localhost/","endpoint":"",)"
            R"("streams":0,"streams_total":0,"bytes_to_client":0,"bytes_to_visitor":0,)"
            R"("node":"n2"}])",
            tunnelsJson({here, there}));
}

}  // namespace
}  // namespace vexlin::server
