// The public port of a tcp tunnel: every accepted connection becomes a stream. On a node of a
// cluster the same port of every other node takes the tunnel's visitors too: each becomes a stream
// of the tunnel's stand-in there, announced to the node that holds the tunnel.

#include <boost/asio/ip/tcp.hpp>

#include "base/accept_loop.h"
#include "base/base64.h"
#include "base/deadline.h"
#include "base/listen.h"
#include "cluster/routes.h"
#include "tunnels/byte_stream_end.h"
#include "tunnels/tunnels.h"
#include "wire/proxy_protocol.h"

namespace vexlin::server {
namespace {

Result<tcp::acceptor> bindTcp(Server& server, std::uint16_t port) {
  auto listener = listenOn(server.executor, tcp::endpoint(server.address, port));
  if (!listener) {
    return fail("tcp port " + std::to_string(port) + ": " + listener.error().error.message());
  }
  return std::move(*listener);
}

// A visitor from `source` (its PROXY header's, when a balancer sent one) to the tunnel's port.
// The name's policy decides whether it becomes a stream (a denied one is closed at once, with no
// stream announced) and whether the local service hears first who the visitor is: the PROXY
// header is the stream's preface, which the client writes to the local service before any byte.
void startStream(Server* server, const std::shared_ptr<LiveTunnel>& tunnel, tcp::socket socket,
                 const tcp::endpoint& source) {
  if (tunnel->scope.cancelled()) return;
  std::shared_ptr<const Access> access = server->names.accessOf(tunnel->name)->get();
  std::string preface;
  if (access) {
    if (!access->admits(source.address())) {
      ++server->totals.refused["policy_deny"];
      return;  // the socket closes here
    }
    ErrorCode ec;
    tcp::endpoint port = socket.local_endpoint(ec);
    ProxyVersion version = access->policy().proxyProtocol;
    if (!ec && version != ProxyVersion::off) {
      preface = base64Encode(version == ProxyVersion::v1 ? encodeProxyV1(source, port)
                                                         : encodeProxyV2(source, port));
    }
    if (!tunnel->roomFor(preface.size())) return;
  }
  auto end = std::make_shared<ByteStreamEnd>(ByteStream(std::move(socket)));
  std::string id = server->streams.add(tunnel, end);
  if (server->routes && server->routes->isStandIn(*tunnel)) {
    spawn(server->executor, server->routes->announce(tunnel->name, std::move(id), preface));
    return;
  }
  tunnel->announce(id, preface);
}

// A visitor that a balancer in front announces with a PROXY header: the stream starts once the
// header is read, within the head limit; a connection without one is closed.
Task<void> startProxiedStream(Server* server, std::shared_ptr<LiveTunnel> tunnel,
                              tcp::socket socket) {
  ProxyRead proxy;
  {
    Deadline limit(server->executor, server->options.headTimeout, [&socket] { socket.close(); });
    auto stop = tunnel->scope.onCancel([&socket] { socket.close(); });
    proxy = co_await readProxyHeader(socket);
  }
  if (!proxy.whole) {
    if (proxy.bad) ++server->totals.refused["bad_proxy_header"];
    co_return;
  }
  // proxy.source is the visitor now; the local service sees the stream's bytes only, or a PROXY
  // header of the server's own first.
  ErrorCode ignored;
  tcp::endpoint visitor = proxy.source ? *proxy.source : socket.remote_endpoint(ignored);
  startStream(server, tunnel, std::move(socket), visitor);
}

// A connection accepted on the tunnel's port (or, on another node, on the same port there).
void takeVisitor(Server* server, const std::shared_ptr<LiveTunnel>& tunnel, tcp::socket socket) {
  if (tunnel->pendingStreams >= server->options.maxPendingStreams || !tunnel->roomFor(0))
    return;  // the socket closes here
  ErrorCode ignored;
  socket.set_option(tcp::no_delay(true), ignored);
  tcp::endpoint peer = socket.remote_endpoint(ignored);
  if (inAnyRange(server->options.proxyProtocolFrom, peer.address())) {
    spawn(server->executor, startProxiedStream(server, tunnel, std::move(socket)));
    return;
  }
  startStream(server, tunnel, std::move(socket), peer);
}

Task<void> acceptVisitors(Server* server, std::shared_ptr<LiveTunnel> tunnel,
                          std::shared_ptr<tcp::acceptor> acceptor, CompletionCounter* tasks) {
  // Accepting ends with the tunnel, or when the server stops taking visitors.
  Scope accepting = tunnel->scope.child();
  auto stopAccepting = server->intake.onCancel([accepting] { accepting.cancel(); });
  std::function<void(tcp::socket)> onAccept = [server, tunnel](tcp::socket socket) {
    takeVisitor(server, tunnel, std::move(socket));
  };
  AcceptOptions options{.everyFailurePasses = true};  // the port is kept whatever happens
  co_await acceptLoop(*acceptor, accepting, onAccept, options);
  tasks->done();
}

// The port of a tunnel another node holds (`scope` ends when the server stops taking visitors):
// each visitor is taken for the tunnel the route table names on the port at that moment, and
// closed when there is none (it ended, or moved here).
Task<void> relayVisitors(Server* server, std::uint16_t port,
                         std::shared_ptr<tcp::acceptor> acceptor, Scope scope) {
  std::function<void(tcp::socket)> onAccept = [server, port](tcp::socket socket) {
    std::optional<std::string> name;
    if (server->routes) name = server->routes->table().nameOnPort("tcp", port);
    std::shared_ptr<LiveTunnel> standIn = name ? server->routes->standIn(*name) : nullptr;
    if (!standIn || standIn->type != "tcp" || standIn->scope.cancelled()) return;
    takeVisitor(server, standIn, std::move(socket));
  };
  AcceptOptions options{.everyFailurePasses = true};
  co_await acceptLoop(*acceptor, scope, onAccept, options);
}

}  // namespace

Result<std::string> startTcpTunnel(Server& server, NameRecord& record,
                                   std::shared_ptr<LiveTunnel> tunnel, CompletionCounter& tasks) {
  // The name's own port may take visitors here for the node that held the tunnel last.
  if (server.routes && record.tcpPort) server.routes->stopRelaying("tcp", *record.tcpPort);
  Result<tcp::acceptor> acceptor = server.tcpPorts.bindFor(
      record.tcpPort, [&](std::uint16_t port) { return bindTcp(server, port); },
      "no free tcp port on the server");
  if (!acceptor) return std::unexpected(acceptor.error());
  std::uint16_t port = acceptor->local_endpoint().port();
  tasks.add();
  spawn(server.executor,
        acceptVisitors(&server, tunnel, std::make_shared<tcp::acceptor>(std::move(*acceptor)),
                       &tasks));
  return server.portUrl("tcp", port);
}

Result<std::shared_ptr<tcp::acceptor>> relayTcpPort(Server& server, std::uint16_t port,
                                                    Scope scope) {
  Result<tcp::acceptor> acceptor = bindTcp(server, port);
  if (!acceptor) return std::unexpected(acceptor.error());
  auto shared = std::make_shared<tcp::acceptor>(std::move(*acceptor));
  spawn(server.executor, relayVisitors(&server, port, shared, std::move(scope)));
  return shared;
}

}  // namespace vexlin::server
