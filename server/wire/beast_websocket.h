#pragma once

// The server side of the tunnel's WebSocket connections (Beast's server role over ByteStream).

#include <boost/beast/websocket/stream.hpp>
#include <memory>

#include "fixed_limits.h"
#include "net/close.h"
#include "wire/beast_byte_stream.h"
#include "wire/beast_websocket_fwd.h"

namespace vexlin::server {

struct RequestHead;

// Answers the upgrade request in `head` (already read off the transport) and makes the
// connection a WebSocket, within `limits`: the handshakes, the largest incoming message
// (controlMessage), and pings that keep it alive (a peer silent for the idle limit, pings
// unanswered, is closed).
Task<Result<std::shared_ptr<WebSocket>>> acceptWebSocket(ByteStream transport,
                                                         const RequestHead& head,
                                                         const Limits& limits);

class DataConnection;
struct DataLimits;

// Answers the upgrade request in `head` for a data connection, within the `handshake` limit;
// the connection then speaks the server's own framing (data_connection.h) within `limits`.
Task<Result<std::shared_ptr<DataConnection>>> acceptDataConnection(ByteStream transport,
                                                                   const RequestHead& head,
                                                                   const DataLimits& limits,
                                                                   Limits::Duration handshake);

// Starts the closing handshake with `code` and `reason` unless `closing` says one is under way
// already (at most one close may be, while a read and a write may be pending), and ends the
// connection when the handshake is over or fails.
void startClose(std::shared_ptr<WebSocket> ws, std::shared_ptr<bool> closing, ws::CloseCode code,
                std::string reason);

// Ends the connection at once, without a close frame.
inline void closeNow(WebSocket& ws) { ws.next_layer().close(); }

}  // namespace vexlin::server
