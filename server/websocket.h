#pragma once

// The server side of the tunnel's WebSocket connections (Beast's server role over Transport).

#include <boost/beast/websocket/stream.hpp>
#include <memory>

#include "transport.h"
#include "websocket_fwd.h"

namespace vexlin::server {

struct RequestHead;

// Answers the upgrade request in `head` (already read off the transport) and makes the
// connection a WebSocket. `maxMessage` bounds one incoming message. Pings keep a connection
// alive: a peer silent for a minute, pings unanswered, is closed.
Task<std::pair<ErrorCode, std::shared_ptr<WebSocket>>> acceptWebSocket(Transport transport,
                                                                       const RequestHead& head,
                                                                       std::size_t maxMessage);

class DataConnection;

// Answers the upgrade request in `head` for a data connection, which then speaks the server's
// own framing (data_connection.h): `maxMessage` bounds one incoming message (0: no limit).
Task<std::pair<ErrorCode, std::shared_ptr<DataConnection>>> acceptDataConnection(
    Transport transport, const RequestHead& head, std::size_t maxMessage);

// Starts the closing handshake with `code` and `reason` unless `closing` says one is under way
// already (at most one close may be, while a read and a write may be pending), and ends the
// connection when the handshake is over or fails.
void startClose(std::shared_ptr<WebSocket> ws, std::shared_ptr<bool> closing, int code,
                std::string reason);

// Ends the connection at once, without a close frame.
inline void closeNow(WebSocket& ws) { ws.next_layer().close(); }

}  // namespace vexlin::server
