// The control connection: the open request, the tunnel it asks for, and the stream
// announcements, until the connection ends.

#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <chrono>
#include <map>

#include "base/completion.h"
#include "base/deadline.h"
#include "base/log.h"
#include "cluster/claims.h"
#include "cluster/routes.h"
#include "listeners/routes.h"
#include "net/messages.h"
#include "tunnels/tunnels.h"
#include "wire/beast_websocket.h"
#include "wire/refusals.h"

namespace vexlin::server {
namespace {

namespace websocket = boost::beast::websocket;
// A connection here is `ws`: the wire's names are taken in by name.
using vexlin::ws::CloseCode;
using vexlin::ws::closingError;
using vexlin::ws::codeOf;

// `refusal` carries the close: its code and reason.
Task<void> refuse(Server& server, std::shared_ptr<WebSocket> ws, Error refusal) {
  static const std::map<CloseCode, const char*> kReasons = {
      {CloseCode::Malformed, "malformed_request"},
      {CloseCode::BadType, "bad_type"},
      {CloseCode::NameRefused, "name"},
      {CloseCode::NoRoom, "no_room"}};
  const int code = refusal.close()->code;
  ++server.totals.refused[kReasons.at(static_cast<CloseCode>(code))];
  logLine("control refused (" + std::to_string(code) + "): " + refusal.message());
  websocket::close_reason reason(static_cast<websocket::close_code>(code), closeReason(refusal));
  co_await ws->async_close(reason, kAwait);
  closeNow(*ws);
}

// The only writer of the control connection once the tunnel is up. A client that takes no
// message for the idle limit, however it keeps the connection alive, loses it (and reconnects).
Task<void> writeMessages(std::shared_ptr<LiveTunnel> tunnel, std::shared_ptr<WebSocket> ws,
                         Limits::Duration idle, CompletionCounter* tasks) {
  ws->text(true);
  // One limit for the connection, armed only while a message is being written.
  Deadline stuck(ws->get_executor(), idle, [ws] { closeNow(*ws); });
  stuck.disarm();
  while (auto text = co_await tunnel->next()) {
    stuck.arm(idle);
    auto [ec, n] = co_await ws->async_write(asio::buffer(*text), kAwait);
    stuck.disarm();
    if (ec) break;
  }
  tunnel->scope.cancel();
  tasks->done();
}

}  // namespace

Task<void> serveControl(Server& server, ByteStream transport, RequestHead head, Account account) {
  auto accepted = co_await acceptWebSocket(std::move(transport), head, server.limits);
  if (!accepted) co_return;
  std::shared_ptr<WebSocket> ws = std::move(*accepted);
  Tally::Guard counted(server.webSockets);
  auto closing = std::make_shared<bool>(false);
  auto shutdown = server.root.onCancel([ws] { closeNow(*ws); });
  auto goingAway = server.goingAway.onCancel(
      [ws, closing] { startClose(ws, closing, CloseCode::GoingAway, "server shutting down"); });
  // Not final for the client: it reconnects, and the refused token ends it with 401.
  auto revoked = server.tokenScope(account.tokenId).onCancel([ws, closing] {
    startClose(ws, closing, CloseCode::Revoked, "access token revoked");
  });

  boost::beast::flat_buffer buffer;
  {
    Deadline limit(server.executor, server.limits.openRequest, [ws] { closeNow(*ws); });
    auto [readError, n] = co_await ws->async_read(buffer, kAwait);
    if (readError) co_return;
  }
  auto request = parseOpenRequest(boost::beast::buffers_to_string(buffer.data()));
  buffer.consume(buffer.size());
  // A refusal's close frame is the connection's last word: no other close may start.
  if (!request) {
    *closing = true;
    co_await refuse(server, ws, request.error());
    co_return;
  }
  if (server.tunnelsOpen[account.id] >= server.options.maxTunnelsPerAccount) {
    Error refusal = closingError(CloseCode::NoRoom,
                                 "account already has the most open tunnels allowed (" +
                                     std::to_string(server.options.maxTunnelsPerAccount) + ")");
    *closing = true;
    co_await refuse(server, ws, std::move(refusal));
    co_return;
  }

  auto name = server.names.claim(request->name, account, server.options.maxNamesPerAccount);
  if (!name) {
    // A named local, not a temporary in the co_await: see docs/gcc12-coroutine-temporaries.md.
    Error refusal = closingError(CloseCode::NameRefused, name.error().message());
    *closing = true;
    co_await refuse(server, ws, std::move(refusal));
    co_return;
  }
  NameRecord& record = *server.names.find(*name);
  auto tunnel = std::make_shared<LiveTunnel>(server.executor, server.root.child(), account,
                                             request->type, *name, request->endpoint);
  tunnel->counters = std::make_shared<TunnelCounters>(
      server.totals, server.accountRates.meter(account.id, account.email));
  tunnel->maxQueued = server.options.controlQueue;
  record.live = tunnel;
  CompletionCounter tasks(server.executor);

  Result<std::string> url = server.httpUrl(*name);
  if (request->type == "tcp") url = startTcpTunnel(server, record, tunnel, tasks);
  if (request->type == "udp") url = startUdpTunnel(server, record, tunnel, tasks);
  if (!url) {
    server.names.release(*name, tunnel.get(), server.tcpPorts, server.udpPorts);
    Error refusal = closingError(CloseCode::NoRoom, url.error().message());
    *closing = true;
    co_await refuse(server, ws, std::move(refusal));
    co_return;
  }
  tunnel->url = *url;
  // On a node of a cluster the name is claimed for this node first; another node may hold it.
  std::optional<Error> unclaimed = co_await claimAcrossNodes(server, *tunnel, record);
  if (unclaimed) {
    tunnel->scope.cancel();
    co_await tasks.waitZero();
    server.names.release(*name, tunnel.get(), server.tcpPorts, server.udpPorts);
    // The port this tunnel took from another node's tunnel takes that one's visitors again.
    if (server.routes) server.routes->relayPorts();
    logLine("control refused (" + std::to_string(unclaimed->close()->code) +
            "): " + unclaimed->message());
    *closing = true;
    websocket::close_reason reason(static_cast<websocket::close_code>(unclaimed->close()->code),
                                   closeReason(*unclaimed));
    co_await ws->async_close(reason, kAwait);
    closeNow(*ws);
    co_return;
  }
  // A node that lost its lease closes its tunnels: their clients come back, maybe elsewhere.
  auto fenced = server.fence.onCancel([ws, closing] {
    startClose(ws, closing, CloseCode::TryAgainLater, "node lost its lease, try again");
  });
  // The operator released the name: the tunnel ends for good.
  tunnel->endForGood = [ws, closing](std::string reason) {
    startClose(ws, closing, CloseCode::NameRefused, std::move(reason));
  };
  ++server.tunnelsOpen[account.id];
  // A name the user asked for is in the state file before its client hears "ready": a
  // reservation that a restart would lose is never promised. When the file takes no write the
  // client is told to come back (1013, which it retries); the tunnels already open go on.
  // Kept apart from its condition: see docs/gcc12-coroutine-temporaries.md.
  Status unsaved = co_await server.tunnelOpened(*tunnel, record);
  if (unsaved) {
    releaseAcrossNodes(server, *name);
    tunnel->scope.cancel();
    co_await tasks.waitZero();
    if (--server.tunnelsOpen[account.id] == 0) server.tunnelsOpen.erase(account.id);
    NameRecord* held = server.names.find(*name);
    if (held && held->live.lock() == tunnel && !held->saved) {
      server.names.drop(*name, server.tcpPorts, server.udpPorts);
    } else {
      server.names.release(*name, tunnel.get(), server.tcpPorts, server.udpPorts);
    }
    *closing = true;
    websocket::close_reason reason(static_cast<websocket::close_code>(CloseCode::TryAgainLater),
                                   "server state unavailable, try again");
    co_await ws->async_close(reason, kAwait);
    closeNow(*ws);
    co_return;
  }
  logLine("tunnel " + *name + " (" + request->type + ") for " + account.email + ": " + *url);

  auto closer = tunnel->scope.onCancel([ws] { closeNow(*ws); });
  tunnel->send(readyMessage(*url));
  tasks.add();
  spawn(server.executor, writeMessages(tunnel, ws, server.limits.idle, &tasks));

  // The client sends nothing more; reading keeps the connection's pings and close answered
  // and tells when it ends.
  for (;;) {
    auto [ec, n] = co_await ws->async_read(buffer, kAwait);
    buffer.consume(buffer.size());
    if (ec) break;
  }
  tunnel->scope.cancel();
  co_await tasks.waitZero();
  if (--server.tunnelsOpen[account.id] == 0) server.tunnelsOpen.erase(account.id);
  server.tunnelClosed(*tunnel);
  releaseAcrossNodes(server, *name);
  server.names.release(*name, tunnel.get(), server.tcpPorts, server.udpPorts);
  logLine("tunnel " + *name + " closed");
}

}  // namespace vexlin::server
