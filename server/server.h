#pragma once

// What every part of the server shares: its settings, the accounts, the names, the ports and
// the streams waiting for their data connections. The first event loop's thread uses it all;
// other loops relay streams and touch nothing here but the totals (atomic counts).

#include <atomic>
#include <boost/asio/ip/address.hpp>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "account_rates.h"
#include "base/asio.h"
#include "base/scope.h"
#include "fixed_limits.h"
#include "memory_trim.h"
#include "options.h"
#include "state/names.h"
#include "state/tokens.h"
#include "tally.h"
#include "tunnels/streams.h"
#include "tunnels/tunnel.h"

// Only main.cc and the listener use the TLS context: its header stays out of this one.
namespace boost::asio::ssl {
class context;
}  // namespace boost::asio::ssl

namespace vexlin::server {

class LeaseKeeper;
class Loops;
class NodeClaims;
class NodeRoutes;
class StateWorker;
struct StateChange;

struct Server {
  Server(asio::any_io_executor executor, Options options, TokenTable tokens, StateWorker& state);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  asio::any_io_executor executor;
  const Options options;
  TokenTable tokens;   // the valid tokens of the state file, replaced when it changes
  StateWorker& state;  // every write to the state file goes through it
  NameRegistry names;
  PortPool tcpPorts;
  PortPool udpPorts;
  StreamTable streams;
  // Shutdown, in three steps: `intake` stops accepting (listener, tunnel ports, new UDP
  // visitors); after the drain `goingAway` sends every WebSocket a close frame 1001; `root`
  // closes whatever is still open.
  Scope root;
  Scope intake = root.child();
  Scope goingAway = root.child();
  Tally openStreams;  // streams joined to their data connection
  Tally webSockets;   // control and data connections
  Totals totals;
  AccountRates accountRates{options.accountRate};  // each account's rate, meters and bytes

  // The open tunnels, all of them or those of one account.
  std::vector<TunnelSample> tunnelSamples(std::optional<std::int64_t> account = std::nullopt);
  std::map<std::int64_t, std::size_t> tunnelsOpen;  // by Account::id
  std::map<std::int64_t, Scope> tokenScopes;        // by Account::tokenId; cancelled on revocation

  // The scope of the connections opened with a token.
  Scope tokenScope(std::int64_t tokenId);
  // A tunnel holds its name now: a reserved name's port and time of use are saved, and the
  // outcome awaited (a reservation is in the file before its client hears "ready").
  Task<Status> tunnelOpened(const LiveTunnel& tunnel, NameRecord& record);
  // The tunnel ended: a reserved name's time of use is saved.
  void tunnelClosed(const LiveTunnel& tunnel);
  // Another process changed the state file: revoked tokens lose their connections at once,
  // released names their tunnel; the names' policies are put in force, and accounts with a new
  // rate have it for every stream.
  void apply(StateChange change);
  // Reservations unused for --name-ttl lapse.
  void dropLapsedNames();
  // Once a second: what a burst of streams freed goes back to the system when none runs now.
  void trimMemoryWhenQuiet();
  IdleTrim idleTrim;
  Limits limits;  // the fixed ones; the tests of a test build shorten them
  // Password checks of http visitors running or queued on the worker pool (at most
  // limits.passwordChecks): taken on this loop, given back by the worker when its crypt() is done.
  std::shared_ptr<std::atomic<std::size_t>> passwordChecks =
      std::make_shared<std::atomic<std::size_t>>(0);
  // Set with --tls-cert or --tls-dir; replaced when the certificates are reloaded, while every
  // connection keeps the one it started with.
  std::unique_ptr<asio::ssl::context> tls;
  Loops* loops = nullptr;     // the loops that relay streams; none: everything on this one
  asio::ip::address address;  // the listener's bound address and port
  std::uint16_t port = 0;
  // A node of a cluster (--node-id) serves while it holds its lease: while its last renewal
  // started less than half a lease ago. The only server always does.
  // A stopping node gives its lease up at once.
  std::chrono::steady_clock::time_point leaseRenewed;
  bool leaseGivenUp = false;
  // A node's lease (state/lease.h), and when it last fenced itself: a renewal that began before
  // that does not let it serve again.
  LeaseKeeper* lease = nullptr;
  std::chrono::steady_clock::time_point fencedAt;
  bool holdsLease() const {
    return options.nodeId.empty() ||
           (!leaseGivenUp && std::chrono::steady_clock::now() - leaseRenewed < options.lease / 2);
  }
  // A node's claims on its tunnels' names (cluster/claims.h); none on the only server.
  NodeClaims* claims = nullptr;
  // A node's copy of where the cluster's tunnels are served (cluster/routes.h).
  NodeRoutes* routes = nullptr;
  // Cancelled, and made anew, when a node finds it lost its lease: its tunnels may be another
  // node's by now, and their control connections are closed with 1013 (their clients retry).
  Scope fence = root.child();

  // The public address of the http tunnel `name`.
  std::string httpUrl(const std::string& name) const {
    std::string scheme = tls ? "https" : "http";
    bool defaultPort = port == (tls ? 443 : 80);
    return scheme + "://" + name + "." + options.domain +
           (defaultPort ? "" : ":" + std::to_string(port)) + "/";
  }
  // The public address of a tcp or udp tunnel on `publicPort`.
  std::string portUrl(const std::string& scheme, std::uint16_t publicPort) const {
    return scheme + "://" + options.domain + ":" + std::to_string(publicPort);
  }
};

// Once a second until the server stops: lapsed reservations go, and freed memory goes back to the
// system when the server is quiet.
Task<void> keepHouse(Server& server);

}  // namespace vexlin::server
