/*
 * Turns counts taken at one moment into the Prometheus page and the JSON array of tunnels. A
 * MetricsSnapshot is filled by add(), which packs each tunnel's texts into one shared buffer;
 * metricsText() reads them back by index and finishes all tunnel labels before it writes the first
 * sample. PageWriter appends families and samples to one string, which take() hands over at the
 * end. tunnelsJson() goes a separate way, from TunnelSample values straight to JSON objects. The
 * snapshot is only read here once filled, so it must stay unchanged while a page is written.
 */
#include "metrics.h"

#include <charconv>
#include <iterator>

#include "base/json_writer.h"

namespace vexlin::server {
namespace {

// Appends to one string reserved for the whole page: with thousands of tunnels the page is
// megabytes, and a temporary string per sample made most of its cost.
class PageWriter {
 public:
  // `node`: a label that every sample ends with (none when empty).
  PageWriter(std::size_t size, std::string node) : node_(std::move(node)) { out_.reserve(size); }
  // Starts a metric family. The text format wants a family's samples together under its heading,
  // so callers write all of them before the next call.
  void family(std::string_view name, std::string_view type, std::string_view help) {
    out_ += "# HELP ";
    out_ += name;
    out_ += ' ';
    out_ += help;
    out_ += "\n# TYPE ";
    out_ += name;
    out_ += ' ';
    out_ += type;
    out_ += '\n';
  }
  // `labels` without braces; none when empty. `more` follows them after a comma.
  void sample(std::string_view name, std::string_view labels, std::uint64_t value,
              std::string_view more = {}) {
    out_ += name;
    // The braces are decided by `labels` and the node alone, so `more` must come with non-empty
    // `labels`.
    if (!labels.empty() || !node_.empty()) {
      out_ += '{';
      out_ += labels;
      if (!more.empty()) {
        out_ += ',';
        out_ += more;
      }
      // With labels type="http" and node node="a" the sample carries {type="http",node="a"};
      // without labels it carries {node="a"}, with no stray comma.
      if (!node_.empty()) {
        if (!labels.empty()) out_ += ',';
        out_ += node_;
      }
      out_ += '}';
    }
    out_ += ' ';
    // The largest 64-bit value, 18446744073709551615, has 20 digits, so to_chars always has room.
    // It writes no terminating zero; the append stops at the returned pointer.
    char digits[20];
    out_.append(digits, std::to_chars(std::begin(digits), std::end(digits), value).ptr);
    out_ += '\n';
  }
  // Moves the page out without copying it, so this is the last call on a writer.
  std::string take() { return std::move(out_); }

 private:
  std::string node_;
  std::string out_;
};

// Writes into the caller's buffer to spare a temporary per label. Bytes other than the three
// escaped ones pass unchanged, UTF-8 sequences included, as none of their bytes equals an ASCII
// character.
void appendLabelValue(std::string& out, std::string_view text) {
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
}

}  // namespace

std::string labelValue(std::string_view text) {
  std::string out;
  appendLabelValue(out, text);
  return out;
}

// Saves reallocations only; add() works without it or beyond it.
void MetricsSnapshot::reserve(std::size_t tunnels, std::size_t textBytes) {
  tunnels_.reserve(tunnels);
  text_.reserve(textBytes);
}

void MetricsSnapshot::add(std::string_view name, std::string_view type, std::string_view endpoint,
                          const TunnelCounts& counters) {
  // The offset is taken before the texts are appended, so it marks where the name will start.
  // Adding "web", "http", "api" to an empty snapshot stores offset 0 and sizes 3, 4, 3; the next
  // tunnel starts at 10. Offsets stay right when text_ reallocates, where stored views would
  // dangle.
  tunnels_.push_back(Entry{text_.size(), name.size(), type.size(), endpoint.size(), counters});
  text_ += name;
  text_ += type;
  text_ += endpoint;
}

MetricsSnapshot::Tunnel MetricsSnapshot::operator[](std::size_t i) const {
  // The index is not checked: it must be below size().
  const Entry& e = tunnels_[i];
  std::string_view text(text_);
  return Tunnel{text.substr(e.at, e.nameSize), text.substr(e.at + e.nameSize, e.typeSize),
                text.substr(e.at + e.nameSize + e.typeSize, e.endpointSize), e.counters};
}

std::string metricsText(const MetricsSnapshot& snapshot) {
  const TotalCounts& totals = snapshot.totals;
  const std::size_t count = snapshot.size();
  // Each tunnel's labels are written once, into one buffer, and used by its five or six samples.
  std::string labelText;
  // The fixed parts of one tunnel's labels take 27 bytes, so 32 leaves a little for escapes; more
  // escapes merely make the string grow.
  labelText.reserve(snapshot.textBytes() + 32 * count);
  std::vector<std::size_t> labelEnds;
  labelEnds.reserve(count);
  // The three types are seeded with 0 so that one without open tunnels still gets a sample. Keys
  // added below are views into the snapshot.
  std::map<std::string_view, std::uint64_t> byType{{"http", 0}, {"tcp", 0}, {"udp", 0}};
  for (std::size_t i = 0; i < count; ++i) {
    MetricsSnapshot::Tunnel t = snapshot[i];
    ++byType[t.type];
    labelText += "name=\"";
    appendLabelValue(labelText, t.name);
    labelText += "\",type=\"";
    appendLabelValue(labelText, t.type);
    labelText += "\",endpoint=\"";
    appendLabelValue(labelText, t.endpoint);
    labelText += '"';
    // Only the end is kept, since each tunnel's labels begin where the previous one's end: ends 40
    // and 90 put tunnel 1 at bytes 40 to 89.
    labelEnds.push_back(labelText.size());
  }
  // The views point into labelText, which must not grow from here on.
  auto labels = [&](std::size_t i) {
    std::size_t begin = i == 0 ? 0 : labelEnds[i - 1];
    return std::string_view(labelText).substr(begin, labelEnds[i] - begin);
  };
  std::string node;
  if (!snapshot.node.empty()) {
    node = "node=\"";
    appendLabelValue(node, snapshot.node);
    node += '"';
  }
  // Six samples per tunnel: the labels and at most about 90 bytes besides.
  const std::size_t samples = 20 + totals.refused.size() + 6 * count + 5 * snapshot.accounts.size();
  // The size is an estimate for the reservation; a page that exceeds it still comes out whole.
  PageWriter w(4096 + 64 * totals.refused.size() + 6 * (labelText.size() + 90 * count) +
                   snapshot.accounts.size() * 512 + samples * (node.size() + 1),
               std::move(node));

  w.family("vexlin_server_tunnels_open", "gauge", "Tunnels open now, by type.");
  for (const auto& [type, n] : byType) {
    std::string label = "type=\"";
    label += type;
    label += '"';
    w.sample("vexlin_server_tunnels_open", label, n);
  }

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
  // The map keeps the reasons in sorted order, so the lines keep their order between scrapes. With
  // no refusals the family has a heading and no samples.
  for (const auto& [reason, n] : totals.refused)
    w.sample("vexlin_server_refused_total", "reason=\"" + labelValue(reason) + "\"", n);

  // Labelled by e-mail: the page is the operator's, who knows the accounts by their addresses;
  // one series per account that opened a tunnel in this run.
  std::vector<std::string> accountLabels;
  // Built once because each account's labels serve five samples: two of bytes, two of dropped
  // datagrams and one of the rate.
  accountLabels.reserve(snapshot.accounts.size());
  for (const MetricsSnapshot::Account& a : snapshot.accounts)
    accountLabels.push_back("account=\"" + labelValue(a.email) + '"');
  // Takes pointers to members so that one loop serves both the byte counts and the dropped
  // datagrams. Each account gives two samples that differ only in direction, as in
  // account="a",direction="to_client".
  auto eachWay = [&](const char* name, std::uint64_t MetricsSnapshot::Account::*toClient,
                     std::uint64_t MetricsSnapshot::Account::*toVisitor) {
    for (std::size_t i = 0; i < snapshot.accounts.size(); ++i) {
      const MetricsSnapshot::Account& a = snapshot.accounts[i];
      w.sample(name, accountLabels[i], a.*toClient, "direction=\"to_client\"");
      w.sample(name, accountLabels[i], a.*toVisitor, "direction=\"to_visitor\"");
    }
  };
  w.family("vexlin_server_account_bytes_total", "counter",
           "Bytes relayed for each account's tunnels since its first tunnel of this run.");
  eachWay("vexlin_server_account_bytes_total", &MetricsSnapshot::Account::bytesToClient,
          &MetricsSnapshot::Account::bytesToVisitor);
  w.family("vexlin_server_account_dropped_datagrams_total", "counter",
           "UDP datagrams of each account dropped for going over its rate.");
  eachWay("vexlin_server_account_dropped_datagrams_total",
          &MetricsSnapshot::Account::droppedToClient, &MetricsSnapshot::Account::droppedToVisitor);
  w.family("vexlin_server_account_rate_bytes", "gauge",
           "Each account's rate in bytes per second, each direction; 0: unlimited.");
  for (std::size_t i = 0; i < snapshot.accounts.size(); ++i)
    w.sample("vexlin_server_account_rate_bytes", accountLabels[i], snapshot.accounts[i].rate);

  w.family("vexlin_server_tunnel_streams_open", "gauge", "Open streams of each open tunnel.");
  for (std::size_t i = 0; i < count; ++i)
    w.sample("vexlin_server_tunnel_streams_open", labels(i), snapshot[i].counters.streamsOpen);
  w.family("vexlin_server_tunnel_streams_total", "counter", "Streams of each open tunnel.");
  for (std::size_t i = 0; i < count; ++i)
    w.sample("vexlin_server_tunnel_streams_total", labels(i), snapshot[i].counters.streams);
  w.family("vexlin_server_tunnel_bytes_total", "counter", "Bytes relayed by each open tunnel.");
  for (std::size_t i = 0; i < count; ++i) {
    // The reference keeps the temporary Tunnel alive for the whole loop body, so both samples read
    // valid counts.
    const TunnelCounts& c = snapshot[i].counters;
    w.sample("vexlin_server_tunnel_bytes_total", labels(i), c.bytesToClient,
             "direction=\"to_client\"");
    w.sample("vexlin_server_tunnel_bytes_total", labels(i), c.bytesToVisitor,
             "direction=\"to_visitor\"");
  }
  w.family("vexlin_server_tunnel_udp_flows_open", "gauge", "UDP flows of each open udp tunnel.");
  for (std::size_t i = 0; i < count; ++i) {
    MetricsSnapshot::Tunnel t = snapshot[i];
    // Tunnels of other types are left out rather than shown with 0.
    if (t.type == "udp")
      w.sample("vexlin_server_tunnel_udp_flows_open", labels(i), t.counters.udpFlowsOpen);
  }
  return w.take();
}

std::string tunnelsJson(const std::vector<TunnelSample>& tunnels) {
  std::string out = "[";
  for (const TunnelSample& t : tunnels) {
    // A size over 1 means an object already follows the bracket, so the comma goes between objects
    // only; no tunnels give "[]".
    if (out.size() > 1) out += ",";
    JsonObjectWriter tunnel;
    // The counts go in with raw() as bare JSON numbers, not quoted strings.
    tunnel.string("name", t.name)
        .string("type", t.type)
        .string("url", t.url)
        .string("endpoint", t.endpoint)
        .raw("streams", std::to_string(t.counters.streamsOpen))
        .raw("streams_total", std::to_string(t.counters.streams))
        .raw("bytes_to_client", std::to_string(t.counters.bytesToClient))
        .raw("bytes_to_visitor", std::to_string(t.counters.bytesToVisitor));
    if (!t.node.empty()) tunnel.string("node", t.node);
    out += tunnel.finish();
  }
  return out + "]";
}

}  // namespace vexlin::server
