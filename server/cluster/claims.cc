#include "cluster/claims.h"

#include <boost/asio/post.hpp>

#include "base/completion.h"
#include "base/log.h"
#include "cluster/routes.h"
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

Task<Result<NameHolder>> NodeClaims::claim(LiveClaim tunnel) {
  auto executor = co_await asio::this_coro::executor;
  auto outcome = std::make_shared<CompletionQueue<Result<NameHolder>>>(executor, 1);
  asio::post(io_, [this, tunnel = std::move(tunnel), outcome, executor] {
    Result<NameHolder> holder = std::unexpected(Error("no claim made"));
    if (Result<std::string> node = store_->claimLive(tunnel, node_); !node) {
      holder = std::unexpected(node.error());
    } else if (*node == node_) {
      holder = NameHolder{std::move(*node), {}};
    } else if (Result<NodeLease> lease = store_->nodeLease(*node); !lease) {
      holder = std::unexpected(lease.error());
    } else {
      holder = NameHolder{std::move(*node), std::move(*lease)};
    }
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
  // A holder that does not answer is waited out, looking again every quarter of a second (a
  // stopping holder gives its names up at once): until its lease ran out by the database's clock,
  // and a little more.
  std::optional<std::chrono::steady_clock::time_point> until;
  for (;;) {
    LiveClaim claim{tunnel.name, tunnel.owner.id, tunnel.type, record.tcpPort, record.udpPort};
    Result<NameHolder> holder = co_await server.claims->claim(std::move(claim));
    // The lease may have lapsed while the claim was made: the name is not this node's to promise.
    if (!holder || !server.holdsLease()) {
      if (holder && holder->node == server.claims->node()) server.claims->release(tunnel.name);
      co_return tryAgain();
    }
    if (holder->node == server.claims->node()) co_return std::nullopt;
    // A holder killed outright keeps its lease until it lapses: its client, back at once, is not
    // told the name is gone for good while its tunnel is served nowhere.
    bool serving = false;
    if (server.routes && !holder->lease.address.empty()) {
      std::string address = holder->lease.address;
      serving = co_await server.routes->serving(std::move(address));
    }
    if (serving)
      co_return ws::closingError(ws::CloseCode::NameRefused, "name is live on another node");
    auto now = std::chrono::steady_clock::now();
    if (!until)
      until =
          now +
          std::min<std::chrono::steady_clock::duration>(holder->lease.left, server.options.lease) +
          std::chrono::milliseconds(100);
    if (now >= *until)
      co_return ws::closingError(ws::CloseCode::TryAgainLater,
                                 "the name's node does not answer, try again");
    auto wait =
        std::min<std::chrono::steady_clock::duration>(*until - now, std::chrono::milliseconds(250));
    if (!co_await server.root.sleep(wait)) co_return tryAgain();
  }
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
