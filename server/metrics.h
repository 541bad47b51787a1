#pragma once

// What the server counts for GET /metrics and GET /api/tunnels. Counting is a few additions on
// the loop thread; nothing is written anywhere while a stream runs.

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace vexlin::server {

// Since the server started.
struct Totals {
  std::uint64_t streams = 0;
  std::size_t streamsOpen = 0;
  std::uint64_t bytesToClient = 0;   // visitor bytes sent on data connections
  std::uint64_t bytesToVisitor = 0;  // client bytes sent to visitors
  std::uint64_t udpFlows = 0;
  std::size_t udpFlowsOpen = 0;
  std::map<std::string, std::uint64_t> refused;  // refused handshakes and requests, by reason
};

// One tunnel's counts, which also add to the totals.
class TunnelCounters {
 public:
  explicit TunnelCounters(Totals& totals) : totals_(&totals) {}

  void toClient(std::size_t n) {
    bytesToClient += n;
    totals_->bytesToClient += n;
  }
  void toVisitor(std::size_t n) {
    bytesToVisitor += n;
    totals_->bytesToVisitor += n;
  }
  void streamOpened() {
    ++streams;
    ++streamsOpen;
    ++totals_->streams;
    ++totals_->streamsOpen;
  }
  void streamClosed() {
    --streamsOpen;
    --totals_->streamsOpen;
  }
  void flowOpened() {
    ++udpFlows;
    ++udpFlowsOpen;
    ++totals_->udpFlows;
    ++totals_->udpFlowsOpen;
  }
  void flowClosed() {
    --udpFlowsOpen;
    --totals_->udpFlowsOpen;
  }

  std::uint64_t streams = 0;
  std::size_t streamsOpen = 0;
  std::uint64_t bytesToClient = 0;
  std::uint64_t bytesToVisitor = 0;
  std::uint64_t udpFlows = 0;
  std::size_t udpFlowsOpen = 0;

 private:
  Totals* totals_;
};

struct TunnelSample {
  std::string name;
  std::string type;
  std::string endpoint;
  std::string url;
  TunnelCounters counters;
};

// The Prometheus text format (version 0.0.4) of the totals and the open tunnels.
std::string metricsText(const Totals& totals, const std::vector<TunnelSample>& tunnels);

// The JSON array that GET /api/tunnels answers with.
std::string tunnelsJson(const std::vector<TunnelSample>& tunnels);

// A label value: backslash, double quote and line feed escaped.
std::string labelValue(std::string_view text);

}  // namespace vexlin::server
