#include "metrics.h"

#include "base/json_writer.h"

namespace vexlin::server {
namespace {

class Writer {
 public:
  void family(const char* name, const char* type, const char* help) {
    out_ += std::string("# HELP ") + name + " " + help + "\n# TYPE " + name + " " + type + "\n";
  }
  void sample(const char* name, const std::string& labels, std::uint64_t value) {
    out_ += name;
    if (!labels.empty()) out_ += "{" + labels + "}";
    out_ += " " + std::to_string(value) + "\n";
  }
  std::string take() { return std::move(out_); }

 private:
  std::string out_;
};

std::string tunnelLabels(const TunnelSample& t) {
  return "name=\"" + labelValue(t.name) + "\",type=\"" + labelValue(t.type) + "\",endpoint=\"" +
         labelValue(t.endpoint) + "\"";
}

}  // namespace

std::string labelValue(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (c == '\\')
      out += "\\\\";
    else if (c == '"')
      out += "\\\"";
    else if (c == '\n')
      out += "\\n";
    else
      out += c;
  }
  return out;
}

std::string metricsText(const Totals& totals, const std::vector<TunnelSample>& tunnels) {
  Writer w;
  std::map<std::string, std::uint64_t> byType{{"http", 0}, {"tcp", 0}, {"udp", 0}};
  for (const TunnelSample& t : tunnels) ++byType[t.type];
  w.family("vexlin_server_tunnels_open", "gauge", "Tunnels open now, by type.");
  for (const auto& [type, n] : byType)
    w.sample("vexlin_server_tunnels_open", "type=\"" + type + "\"", n);

  w.family("vexlin_server_streams_open", "gauge", "Streams joined to their data connection now.");
  w.sample("vexlin_server_streams_open", "", totals.streamsOpen);
  w.family("vexlin_server_streams_total", "counter", "Streams joined to their data connection.");
  w.sample("vexlin_server_streams_total", "", totals.streams);
  w.family("vexlin_server_bytes_total", "counter",
           "Bytes relayed, to_client: from visitors to clients, to_visitor: the other way.");
  w.sample("vexlin_server_bytes_total", "direction=\"to_client\"", totals.bytesToClient);
  w.sample("vexlin_server_bytes_total", "direction=\"to_visitor\"", totals.bytesToVisitor);
  w.family("vexlin_server_udp_flows_open", "gauge", "UDP visitor addresses with a stream now.");
  w.sample("vexlin_server_udp_flows_open", "", totals.udpFlowsOpen);
  w.family("vexlin_server_udp_flows_total", "counter", "UDP visitor addresses that got a stream.");
  w.sample("vexlin_server_udp_flows_total", "", totals.udpFlows);
  w.family("vexlin_server_refused_total", "counter", "Refused handshakes and requests, by reason.");
  for (const auto& [reason, n] : totals.refused)
    w.sample("vexlin_server_refused_total", "reason=\"" + labelValue(reason) + "\"", n);

  w.family("vexlin_server_tunnel_streams_open", "gauge", "Open streams of each open tunnel.");
  for (const TunnelSample& t : tunnels)
    w.sample("vexlin_server_tunnel_streams_open", tunnelLabels(t), t.counters.streamsOpen);
  w.family("vexlin_server_tunnel_streams_total", "counter", "Streams of each open tunnel.");
  for (const TunnelSample& t : tunnels)
    w.sample("vexlin_server_tunnel_streams_total", tunnelLabels(t), t.counters.streams);
  w.family("vexlin_server_tunnel_bytes_total", "counter", "Bytes relayed by each open tunnel.");
  for (const TunnelSample& t : tunnels) {
    w.sample("vexlin_server_tunnel_bytes_total", tunnelLabels(t) + ",direction=\"to_client\"",
             t.counters.bytesToClient);
    w.sample("vexlin_server_tunnel_bytes_total", tunnelLabels(t) + ",direction=\"to_visitor\"",
             t.counters.bytesToVisitor);
  }
  w.family("vexlin_server_tunnel_udp_flows_open", "gauge", "UDP flows of each open udp tunnel.");
  for (const TunnelSample& t : tunnels)
    if (t.type == "udp")
      w.sample("vexlin_server_tunnel_udp_flows_open", tunnelLabels(t), t.counters.udpFlowsOpen);
  return w.take();
}

std::string tunnelsJson(const std::vector<TunnelSample>& tunnels) {
  std::string out = "[";
  for (const TunnelSample& t : tunnels) {
    if (out.size() > 1) out += ",";
    out += JsonObjectWriter()
               .string("name", t.name)
               .string("type", t.type)
               .string("url", t.url)
               .string("endpoint", t.endpoint)
               .raw("streams", std::to_string(t.counters.streamsOpen))
               .raw("streams_total", std::to_string(t.counters.streams))
               .raw("bytes_to_client", std::to_string(t.counters.bytesToClient))
               .raw("bytes_to_visitor", std::to_string(t.counters.bytesToVisitor))
               .finish();
  }
  return out + "]";
}

}  // namespace vexlin::server
