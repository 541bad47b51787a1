// GET /api/me: the account a token belongs to. GET /api/tunnels: that account's open tunnels,
// never another account's; on a node of a cluster, those held on every node.

#include <algorithm>

#include "base/json_writer.h"
#include "cluster/routes.h"
#include "listeners/routes.h"

namespace vexlin::server {
namespace {

// The account's tunnels as this node knows them. Its own tunnels come from its live tunnels,
// with their counts; the others' from the route table, without counts (each node's /metrics has
// them) and without the client's endpoint. A name shows once, as live here if it is: a node
// wins a name only from a node whose lease lapsed, and a node without its lease closes its
// tunnels. A route of this node whose tunnel is no longer live here is an ending tunnel's row
// on its way out, and is left out.
std::vector<TunnelSample> accountTunnels(Server& server, std::int64_t account) {
  std::vector<TunnelSample> out = server.tunnelSamples(account);
  if (!server.routes) return out;
  for (TunnelSample& t : out) t.node = server.options.nodeId;
  std::vector<TunnelSample> elsewhere;
  for (const auto& [name, route] : server.routes->table().all()) {
    const LiveClaim& claim = route.tunnel;
    if (claim.accountId != account || route.node == server.options.nodeId) continue;
    if (server.names.live(name)) continue;
    TunnelSample t{.name = name, .type = claim.type, .node = route.node};
    if (claim.type == "http")
      t.url = server.httpUrl(name);
    else if (claim.type == "tcp" && claim.tcpPort)
      t.url = server.portUrl("tcp", *claim.tcpPort);
    else if (claim.type == "udp" && claim.udpPort)
      t.url = server.portUrl("udp", *claim.udpPort);
    elsewhere.push_back(std::move(t));
  }
  out.insert(out.end(), std::make_move_iterator(elsewhere.begin()),
             std::make_move_iterator(elsewhere.end()));
  std::ranges::sort(out, {}, &TunnelSample::name);
  return out;
}

}  // namespace

Task<void> serveAccount(Server& server, ByteStream transport, RequestHead head, Account account) {
  unsigned status = 200;
  std::string_view target = head.request.target();
  bool tunnels = target.substr(0, target.find('?')) == "/api/tunnels";
  std::string body = tunnels ? tunnelsJson(accountTunnels(server, account.id)) + "\n"
                             : JsonObjectWriter().string("email", account.email).finish() + "\n";
  Headers headers{{"Content-Type", "application/json"}};
  if (head.request.method() != boost::beast::http::verb::get) {
    status = 405;
    body = "only GET is allowed here\n";
    headers = Headers{{"Allow", "GET"}};
  }
  co_await answerAndClose(transport, status, body, std::move(headers));
}

}  // namespace vexlin::server
