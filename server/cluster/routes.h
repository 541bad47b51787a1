#pragma once

// Where each live tunnel of a cluster is served, as one node knows it: a read-only copy of the
// live_tunnels rows (name to node, account, type and ports; port to name), loaded at start and
// kept current by the database's notifications on a thread and a connection of its own, which
// reads every route again whenever that connection was made again. The copy is the event loop's;
// the thread only posts to it.
//
// A visitor of a tunnel held on another node is served here all the same: its stream waits in
// this node's table under an id that begins with this node's id (the balancer sends the client's
// data connection for it here), and the node that holds the tunnel is asked, on a kept-alive
// link that the cluster's secret authenticates, to announce it on the tunnel's control
// connection. Only that announcement crosses between the nodes.
//
// The same holds for tcp and udp tunnels: a node takes the visitors of the port of every tunnel
// that another node holds, bound when the route table learns of the tunnel and closed when it ends
// or moves here. No other port of the range is bound: a node does not hold thousands of idle
// listeners, and a port with no tunnel anywhere refuses connections on every node.

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/asio.h"
#include "base/scope.h"
#include "state/pg_store.h"
#include "wire/beast_byte_stream.h"
#include "wire/http_head.h"

namespace vexlin::server {

struct Server;
class LiveTunnel;

// The path of the announcements between nodes.
inline constexpr std::string_view kAnnouncePath = "/_node/announce";

class RouteTable {
 public:
  void replaceAll(std::vector<LiveRoute> routes);
  // The route of `name` is now `route` (nothing: the name is live nowhere).
  void put(const std::string& name, std::optional<LiveRoute> route);

  const LiveRoute* find(std::string_view name) const;
  // The name live on a tcp or udp port of the cluster's range, if any.
  std::optional<std::string> nameOnPort(std::string_view type, std::uint16_t port) const;
  std::size_t size() const { return byName_.size(); }
  // The names live on the tcp and the udp ports of the cluster's ranges, by port.
  const std::map<std::uint16_t, std::string>& tcpPorts() const { return tcp_; }
  const std::map<std::uint16_t, std::string>& udpPorts() const { return udp_; }
  // Every route, by name.
  const std::map<std::string, LiveRoute, std::less<>>& all() const { return byName_; }

 private:
  void index(const LiveRoute& route, bool add);

  std::map<std::string, LiveRoute, std::less<>> byName_;
  std::map<std::uint16_t, std::string> tcp_;
  std::map<std::uint16_t, std::string> udp_;
};

class NodeRoutes {
 public:
  // `store`: the listener's own connection; `secret`: the cluster's shared secret.
  NodeRoutes(Server& server, std::unique_ptr<PgStore> store, std::string secret);
  // Stops the listener thread (within a moment) and closes the links to the other nodes.
  ~NodeRoutes();
  NodeRoutes(const NodeRoutes&) = delete;
  NodeRoutes& operator=(const NodeRoutes&) = delete;

  const RouteTable& table() const { return table_; }

  // The stand-in here for the tunnel `name` when another node holds it: the streams of its
  // visitors wait in it for their data connections, and end with it when the tunnel ends or
  // moves. Nothing when no other node holds such a tunnel.
  std::shared_ptr<LiveTunnel> standIn(const std::string& name);
  bool isStandIn(const LiveTunnel& tunnel) const;

  // Closes the tcp or udp port that takes visitors here for another node's tunnel, if one is open
  // (a tunnel of this node is about to bind it); the next change of the route table opens it
  // again when the other node still holds it.
  void stopRelaying(std::string_view type, std::uint16_t port);
  // The tcp and udp ports of other nodes' tunnels are taken here, and only those.
  void relayPorts();

  // Asks the node that holds `name` to announce the stream `id` with `preface` on the tunnel's
  // control connection; when it does not, the stream is turned away here.
  Task<void> announce(std::string name, std::string id, std::string preface);

  // Whether the node at `address` answers its health check as serving (200), within the limit of
  // an announcement.
  Task<bool> serving(std::string address);

  // Whether an announcement's Authorization header carries the cluster's secret (compared in
  // constant time).
  bool authorized(std::string_view header) const;

 private:
  struct Link;
  // Runs on the listener thread; `listening`: the routes were read after LISTEN already.
  void listen(bool listening);
  // Drops the stand-in of `name` unless `route` (nothing: the name is live nowhere) is still of
  // the node it stands in for.
  void dropMovedStandIn(const std::string& name, const LiveRoute* route);
  // One exchange with the node at `address` on a kept-alive link; its status, 0 when none came.
  Task<unsigned> exchange(const std::string& address, const std::string& request);

  Server& server_;
  std::unique_ptr<PgStore> store_;
  std::string secret_;
  RouteTable table_;
  std::map<std::string, std::shared_ptr<LiveTunnel>, std::less<>> standIns_;
  struct Relay {
    Scope scope;
    std::shared_ptr<tcp::acceptor> acceptor;
  };
  std::map<std::uint16_t, Relay> relays_;  // by tcp port
  struct UdpRelay {
    std::string name;
    Scope scope;  // within the stand-in's
  };
  std::map<std::uint16_t, UdpRelay> udpRelays_;                     // by udp port
  std::set<std::pair<std::string, std::uint16_t>> unbindable_;      // failed to bind, logged once
  std::map<std::string, std::vector<std::unique_ptr<Link>>> idle_;  // by the node's address
  std::atomic<bool> stopping_{false};
  std::thread listener_;
};

// POST /_node/announce from another node: the stream it names is announced on the control
// connection of the tunnel held here. 403 without the cluster's secret; the link is kept alive.
Task<void> serveAnnounce(Server& server, ByteStream transport, RequestHead head,
                         asio::ip::address peer);

}  // namespace vexlin::server
