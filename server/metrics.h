#pragma once

// What the server counts for GET /metrics and GET /api/tunnels. Counting is a few additions;
// nothing is written anywhere while a stream runs.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "rate.h"

namespace vexlin::server {

// A count that the loops relaying streams add to side by side: relaxed atomic additions, one per
// chunk relayed, never a lock; a reader sees each count whole, if not all of them at one instant.
class Count {
 public:
  void add(std::uint64_t n) { value_.fetch_add(n, std::memory_order_relaxed); }
  void sub(std::uint64_t n) { value_.fetch_sub(n, std::memory_order_relaxed); }
  std::uint64_t get() const { return value_.load(std::memory_order_relaxed); }
  operator std::uint64_t() const { return get(); }

 private:
  std::atomic<std::uint64_t> value_{0};
};

// One tunnel's counts at one moment.
struct TunnelCounts {
  std::uint64_t streams = 0;
  std::uint64_t streamsOpen = 0;
  std::uint64_t bytesToClient = 0;
  std::uint64_t bytesToVisitor = 0;
  std::uint64_t udpFlows = 0;
  std::uint64_t udpFlowsOpen = 0;
};

// The totals at one moment: the same counts, for the whole server, and the refusals.
struct TotalCounts : TunnelCounts {
  std::map<std::string, std::uint64_t> refused;
};

// Since the server started.
struct Totals {
  Count streams;
  Count streamsOpen;
  Count bytesToClient;   // visitor bytes sent on data connections
  Count bytesToVisitor;  // client bytes sent to visitors
  Count udpFlows;
  Count udpFlowsOpen;
  // Refused handshakes and requests, by reason; counted on the first loop only.
  std::map<std::string, std::uint64_t> refused;

  // Read on the first loop (for `refused`).
  TotalCounts counts() const {
    return TotalCounts{
        {streams, streamsOpen, bytesToClient, bytesToVisitor, udpFlows, udpFlowsOpen}, refused};
  }
};

// One account's bytes and the buckets that hold its streams to its rate, shared by every
// tunnel of the account on every loop; made at its first tunnel, kept for the run.
struct AccountMeter {
  explicit AccountMeter(std::string email) : email(std::move(email)) {}
  const std::string email;
  RateBucket toClient;   // visitor bytes going to the client
  RateBucket toVisitor;  // client bytes going to visitors
  Count bytesToClient;
  Count bytesToVisitor;
  Count droppedToClient;  // udp datagrams over the rate
  Count droppedToVisitor;
};

// One tunnel's counts, which also add to the totals and to its account's; its streams add to
// them from any loop.
class TunnelCounters {
 public:
  explicit TunnelCounters(Totals& totals, std::shared_ptr<AccountMeter> account = nullptr)
      : totals_(&totals), account_(std::move(account)) {}

  void toClient(std::size_t n) {
    bytesToClient_.add(n);
    totals_->bytesToClient.add(n);
    if (account_) account_->bytesToClient.add(n);
  }
  void toVisitor(std::size_t n) {
    bytesToVisitor_.add(n);
    totals_->bytesToVisitor.add(n);
    if (account_) account_->bytesToVisitor.add(n);
  }
  // A udp datagram over the account's rate was dropped.
  void droppedToClient() {
    if (account_) account_->droppedToClient.add(1);
  }
  void droppedToVisitor() {
    if (account_) account_->droppedToVisitor.add(1);
  }
  // The buckets of the tunnel's account; none (no limit) for a tunnel counted on its own.
  RateBucket* toClientBucket() const { return account_ ? &account_->toClient : nullptr; }
  RateBucket* toVisitorBucket() const { return account_ ? &account_->toVisitor : nullptr; }
  void streamOpened() {
    streams_.add(1);
    streamsOpen_.add(1);
    totals_->streams.add(1);
    totals_->streamsOpen.add(1);
  }
  void streamClosed() {
    streamsOpen_.sub(1);
    totals_->streamsOpen.sub(1);
  }
  void flowOpened() {
    udpFlows_.add(1);
    udpFlowsOpen_.add(1);
    totals_->udpFlows.add(1);
    totals_->udpFlowsOpen.add(1);
  }
  void flowClosed() {
    udpFlowsOpen_.sub(1);
    totals_->udpFlowsOpen.sub(1);
  }

  TunnelCounts counts() const {
    return TunnelCounts{streams_,        streamsOpen_, bytesToClient_,
                        bytesToVisitor_, udpFlows_,    udpFlowsOpen_};
  }

 private:
  Totals* totals_;
  std::shared_ptr<AccountMeter> account_;
  Count streams_;
  Count streamsOpen_;
  Count bytesToClient_;
  Count bytesToVisitor_;
  Count udpFlows_;
  Count udpFlowsOpen_;
};

struct TunnelSample {
  std::string name;
  std::string type;
  std::string endpoint;
  std::string url;
  TunnelCounts counters;
  std::string node;  // the node that holds the tunnel; empty on the only server
};

// What GET /metrics shows at one moment, copied on the loop that owns the tunnels so that the
// page can be written on another thread. The copy is all a scrape costs that loop: the tunnels'
// texts go into one buffer, so that thousands of tunnels take a few allocations, not a few each.
class MetricsSnapshot {
 public:
  struct Tunnel {
    std::string_view name, type, endpoint;  // into the snapshot, valid while it is unchanged
    TunnelCounts counters;
  };

  TotalCounts totals;
  // The node's id (--node-id), a label of every sample; none on the only server.
  std::string node;

  // Each account's bytes since its first tunnel of the run, and its rate (0: unlimited).
  struct Account {
    std::string email;
    std::uint64_t bytesToClient = 0;
    std::uint64_t bytesToVisitor = 0;
    std::uint64_t rate = 0;
    std::uint64_t droppedToClient = 0;
    std::uint64_t droppedToVisitor = 0;
  };
  std::vector<Account> accounts;

  // Room for `tunnels` tunnels whose three texts take `textBytes` in all.
  void reserve(std::size_t tunnels, std::size_t textBytes);
  void add(std::string_view name, std::string_view type, std::string_view endpoint,
           const TunnelCounts& counters);
  std::size_t size() const { return tunnels_.size(); }
  std::size_t textBytes() const { return text_.size(); }
  Tunnel operator[](std::size_t i) const;

 private:
  struct Entry {
    std::size_t at;  // in text_: name, type and endpoint, one after the other
    std::size_t nameSize, typeSize, endpointSize;
    TunnelCounts counters;
  };
  std::string text_;
  std::vector<Entry> tunnels_;
};

// The Prometheus text format (version 0.0.4) of the totals and the open tunnels; on a node of a
// cluster each sample is labelled with the node's id.
std::string metricsText(const MetricsSnapshot& snapshot);

// The JSON array that GET /api/tunnels answers with; "node" only for tunnels that name one.
std::string tunnelsJson(const std::vector<TunnelSample>& tunnels);

// A label value: backslash, double quote and line feed escaped.
std::string labelValue(std::string_view text);

}  // namespace vexlin::server
