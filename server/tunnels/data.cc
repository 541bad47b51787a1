// /_data/ID: a client's data connection joins the visitor of the stream it names.

#include <boost/asio/post.hpp>
#include <functional>
#include <memory>
#include <optional>

#include "base/log.h"
#include "listeners/routes.h"
#include "loops.h"
#include "wire/beast_websocket.h"
#include "wire/data_connection.h"
#include "wire/http_head.h"
#include "wire/refusals.h"

namespace vexlin::server {
namespace {

// What ends a stream from outside, as scopes of the loop that relays it.
struct StreamScopes {
  Scope goingAway;  // the server is shutting down: close frame 1001
  Scope revoked;    // the token was revoked: close frame 1008
  Scope tunnel;     // the tunnel ended: the stream ends with it
};

// Makes the data connection a WebSocket and relays the stream on the loop running it. The
// tallies count the connection and the stream where that loop owns them (the first loop), else
// the caller does, and `streamOver` tells it when the stream no longer counts.
//
// A stream is over once the bytes already sent to the client have reached it (or its data
// connection was reset for taking none of them): until then a shutdown's drain waits for it, and
// a shutdown or a revoked token cuts it. The connection itself may stay a moment longer, until
// the client has ended its side too.
Task<void> relay(ByteStream transport, RequestHead head, std::shared_ptr<StreamEnd> end,
                 StreamScopes scopes, DataLimits limits, Limits::Duration handshake,
                 Tally* webSockets, Tally* openStreams, std::function<void()> streamOver) {
  limits.maxMessage = end->maxMessage();
  auto accepted = co_await acceptDataConnection(std::move(transport), head, limits, handshake);
  if (!accepted) {
    end->abandon();
    co_return;
  }
  std::shared_ptr<DataConnection> ws = std::move(*accepted);
  std::optional<Tally::Guard> counted;
  if (webSockets) counted.emplace(*webSockets);
  auto goingAway = scopes.goingAway.onCancel(
      [ws] { ws->startClose(ws::CloseCode::GoingAway, "server shutting down"); });
  auto revoked = scopes.revoked.onCancel([ws, end] {
    ws->startClose(ws::CloseCode::Revoked, "access token revoked");
    end->cutVisitor();
  });
  std::optional<Tally::Guard> streaming;
  if (openStreams) streaming.emplace(*openStreams);
  auto counters = end->counters;
  counters->streamOpened();
  co_await end->splice(ws, scopes.tunnel);
  ws->finish();
  co_await ws->delivered();
  counters->streamClosed();
  streaming.reset();
  if (streamOver) streamOver();
  co_await ws->ended();
}

}  // namespace

Task<void> serveData(Server& server, ByteStream transport, RequestHead head, Account account,
                     std::string id) {
  auto claimed = server.streams.claim(id, account);
  if (!claimed) {
    const bool otherAccount = claimed.error().answer()->status == 403;
    if (otherAccount) logLine("data connection refused: stream of another account");
    ++server.totals.refused[otherAccount ? "stream_of_another_account" : "unknown_stream"];
    co_await answerRefusal(transport, claimed.error());
    co_return;
  }
  Scope tokenScope = server.tokenScope(account.tokenId);
  DataLimits limits{.idle = server.limits.idle,
                    .closeLimit = server.limits.dataCloseAnswer,
                    .stallLimit = server.options.stallLimit};
  std::optional<asio::any_io_executor> loop;
  if (!transport.isTls() && server.loops) loop = server.loops->next();
  if (!loop || !claimed->end->moveTo(*loop)) {
    StreamScopes scopes{server.goingAway, tokenScope, claimed->tunnel->scope};
    co_await relay(std::move(transport), std::move(head), std::move(claimed->end),
                   std::move(scopes), limits, server.limits.handshake, &server.webSockets,
                   &server.openStreams, nullptr);
    co_return;
  }
  // Both connections go to the other loop; this one keeps the tallies and passes the
  // cancellations on.
  transport = moveTransport(std::move(transport), *loop);
  StreamScopes scopes;
  auto goingAway = bridgeScope(server.goingAway, *loop, scopes.goingAway);
  auto revoked = bridgeScope(tokenScope, *loop, scopes.revoked);
  auto tunnelEnded = bridgeScope(claimed->tunnel->scope, *loop, scopes.tunnel);
  Tally::Guard counted(server.webSockets);
  // Released on this loop when the other says the stream is over, or when the relay returns.
  auto streaming = std::make_shared<std::optional<Tally::Guard>>(std::in_place, server.openStreams);
  auto here = co_await asio::this_coro::executor;
  auto streamOver = [streaming, here] { asio::post(here, [streaming] { streaming->reset(); }); };
  // A named local, not a temporary in the co_await: see docs/gcc12-coroutine-temporaries.md.
  Task<void> work =
      relay(std::move(transport), std::move(head), std::move(claimed->end), std::move(scopes),
            limits, server.limits.handshake, nullptr, nullptr, std::move(streamOver));
  auto [e] = co_await asio::co_spawn(*loop, std::move(work), kAwait);
  if (e) logEscapedException(e);
}

}  // namespace vexlin::server
