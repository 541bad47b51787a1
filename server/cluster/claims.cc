#include "cluster/claims.h"

#include <boost/asio/post.hpp>

#include "base/completion.h"
#include "base/log.h"
#include "net/close.h"
#include "server.h"
#include "state/lease.h"

namespace vexlin::server {

NodeClaims::NodeClaims(std::unique_ptr<PgStore> store, std::string node)
    : guard_(io_.get_executor()), store_(std::move(store)), node_(std::move(node)) {
  thread_ = std::thread([this] { io_.run(); });
}

NodeClaims::~NodeClaims() {
  asio::post(io_, [this] { guard_.reset(); });
  thread_.join();
}

Task<Result<std::string>> NodeClaims::claim(LiveClaim tunnel) {
  auto executor = co_await asio::this_coro::executor;
  auto outcome = std::make_shared<CompletionQueue<Result<std::string>>>(executor, 1);
  asio::post(io_, [this, tunnel = std::move(tunnel), outcome, executor] {
    Result<std::string> holder = store_->claimLive(tunnel, node_);
    if (!holder && !failing_) logLine("node " + node_ + ": " + holder.error().message());
    failing_ = !holder;
    asio::post(executor, [outcome, holder = std::move(holder)]() mutable {
      outcome->push(std::move(holder));
    });
  });
  co_return co_await outcome->pop();
}

void NodeClaims::release(std::string name) {
  asio::post(io_, [this, name = std::move(name)] {
    // A row left behind by a failure is taken over once this node's lease lapses, or given up
    // with all of the node's rows when it stops.
    if (Status gone = store_->releaseLive(name, node_); gone && !failing_) {
      logLine("node " + node_ + ": " + gone->message());
      failing_ = true;
    }
  });
}

Task<std::optional<Error>> claimAcrossNodes(Server& server, const LiveTunnel& tunnel,
                                            const NameRecord& record) {
  if (!server.claims) co_return std::nullopt;
  auto tryAgain = [] {
    return ws::closingError(ws::CloseCode::TryAgainLater, "cluster state unavailable, try again");
  };
  if (!server.holdsLease()) co_return tryAgain();
  LiveClaim claim{tunnel.name, tunnel.owner.id, tunnel.type, record.tcpPort, record.udpPort};
  Result<std::string> holder = co_await server.claims->claim(std::move(claim));
  // The lease may have lapsed while the claim was made: the name is not this node's to promise.
  if (!holder || !server.holdsLease()) {
    if (holder && *holder == server.claims->node()) server.claims->release(tunnel.name);
    co_return tryAgain();
  }
  if (*holder != server.claims->node())
    co_return ws::closingError(ws::CloseCode::NameRefused, "name is live on another node");
  co_return std::nullopt;
}

void releaseAcrossNodes(Server& server, const std::string& name) {
  if (server.claims) server.claims->release(name);
}

Task<void> fenceWithoutLease(Server& server) {
  const auto half = server.options.lease / 2;
  bool fenced = false;
  for (;;) {
    auto now = std::chrono::steady_clock::now();
    // Checked again when the lease would end unless renewed, or soon while it is not held.
    auto wait = server.holdsLease() ? server.leaseRenewed + half - now : half / 5;
    bool slept = co_await server.root.sleep(
        std::max<std::chrono::steady_clock::duration>(wait, std::chrono::milliseconds(1)));
    if (!slept) break;
    if (server.holdsLease()) {
      if (fenced) logLine("node " + server.options.nodeId + ": serving again");
      fenced = false;
      continue;
    }
    if (fenced || server.leaseGivenUp) continue;
    fenced = true;
    logLine("node " + server.options.nodeId +
            ": no lease for half of it; closing its tunnels (1013)");
    server.fencedAt = std::chrono::steady_clock::now();
    if (server.lease) server.lease->fence();
    Scope lost = server.fence;
    server.fence = server.root.child();
    lost.cancel();
  }
}

}  // namespace vexlin::server
