// /_data/ID: a client's data connection joins the visitor of the stream it names.

#include "base/log.h"
#include "open_request.h"
#include "routes.h"
#include "websocket.h"

namespace vexlin::server {

// Claims the waiting visitor stream for the caller's account before the WebSocket upgrade, so that
// a refusal still goes out as a plain 403 or 404. After the upgrade, splice relays between the two
// connections, and this coroutine stays in it until the stream ends. Meanwhile the server going
// away or the token being revoked starts a close of the socket.
Task<void> serveData(Server& server, Transport transport, RequestHead head, Account account,
                     std::string id) {
  auto claimed = server.streams.claim(id, account);
  if (!claimed) {
    if (claimed.error() == StreamTable::Refusal::OtherToken) {
      logLine("data connection refused: stream of another account");
      ++server.totals.refused["stream_of_another_account"];
      co_await answerAndClose(transport, 403, "this stream belongs to another token\n");
    } else {
      ++server.totals.refused["unknown_stream"];
      co_await answerAndClose(transport, 404, "no stream with this id is waiting\n");
    }
    co_return;
  }
  // The transport is moved away here, so the failure branch gives up the claimed end without an
  // HTTP answer.
  auto [ec, ws] = co_await acceptWebSocket(std::move(transport), head, claimed->end->maxMessage());
  if (ec) {
    claimed->end->abandon();
    co_return;
  }
  Tally::Guard counted(server.webSockets);
  auto closing = std::make_shared<bool>(false);
  auto goingAway = server.goingAway.onCancel(
      [ws, closing] { startClose(ws, closing, kCloseGoingAway, "server shutting down"); });
  auto revoked = server.tokenScope(account.tokenId).onCancel([ws, closing] {
    startClose(ws, closing, kCloseRevoked, "access token revoked");
  });
  Tally::Guard streaming(server.openStreams);
  auto counters = claimed->tunnel->counters;
  counters->streamOpened();
  co_await claimed->end->splice(ws, claimed->tunnel->scope);
  counters->streamClosed();
}

}  // namespace vexlin::server
