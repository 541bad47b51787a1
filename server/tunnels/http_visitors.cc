// A visitor of an http tunnel: the request head names the tunnel by its Host; what was read
// of the visitor up to the first request for another host travels to the client as the
// stream's preface.

#include "base/base64.h"
#include "base/text.h"
#include "cluster/routes.h"
#include "listeners/listener.h"
#include "listeners/routes.h"
#include "tunnels/byte_stream_end.h"
#include "tunnels/tunnels.h"

namespace vexlin::server {

Task<void> serveVisitor(Server& server, ByteStream transport, RequestHead head, std::string name,
                        asio::ip::address visitor) {
  auto tunnel = server.names.live(name);
  // A tunnel held on another node of the cluster: the stream waits here, announced there.
  if (!tunnel && server.routes) tunnel = server.routes->standIn(name);
  if (!tunnel || tunnel->type != "http" || tunnel->scope.cancelled()) {
    std::string text = "No tunnel is published at " + name + "." + server.options.domain + ".\n";
    co_await answerAndClose(transport, 404, text);
    co_return;
  }
  if (tunnel->pendingStreams >= server.options.maxPendingStreams) {
    co_await answerAndClose(transport, 503, "The tunnel is busy; try again.\n");
    co_return;
  }
  // The stream carries this host's requests only: a request for another one that came in the
  // same read waits for the answers before it, and then goes where it belongs.
  // Each request head tells the local service who the visitor is.
  bool trusted = inAnyRange(server.options.trustedProxies, visitor);
  ExchangeFollower follower(asciiLower(name + "." + server.options.domain),
                            forwardingFor(visitor, transport.isTls(), trusted));
  ExchangeFollower::Step step = follower.fromVisitor(head.bytes);
  if (step.deliver == 0) {
    // The listener checked this head as the follower does: this does not happen.
    co_await answerAndClose(transport, 400, "bad request\n");
    co_return;
  }
  std::string delivered;
  follower.forwarded(head.bytes, delivered);
  std::string preface = base64Encode(delivered);
  if (!tunnel->roomFor(preface.size())) {
    co_await answerAndClose(transport, 503, "The tunnel's client is not keeping up; try again.\n");
    co_return;
  }
  Server* owner = &server;
  ByteStreamEnd::Reroute reroute = [owner, visitor](ByteStream connection, std::string start) {
    routeNextRequest(*owner, std::move(connection), std::move(start), visitor);
  };
  auto end = std::make_shared<ByteStreamEnd>(std::move(transport), std::move(follower),
                                             head.bytes.substr(step.deliver), step.next,
                                             std::move(reroute));
  // What was read of the visitor reaches the client inside the announcement: relayed bytes too.
  tunnel->counters->toClient(delivered.size());
  std::string id = server.streams.add(tunnel, end);
  if (server.routes && server.routes->isStandIn(*tunnel)) {
    co_await server.routes->announce(name, std::move(id), std::move(preface));
    co_return;
  }
  tunnel->announce(id, preface);
}

}  // namespace vexlin::server
