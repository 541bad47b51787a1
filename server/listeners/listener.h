#pragma once

#include <boost/asio/ip/tcp.hpp>

#include "base/asio.h"
#include "server.h"
#include "wire/beast_byte_stream.h"

namespace vexlin::server {

// Accepts connections until the server's root scope ends, and routes each by its request:
// a Host under the tunnel domain is a visitor; otherwise /_control, /_data/ID and /api/me,
// each with a bearer token. A connection from an address of --accept-proxy-protocol must begin
// with a PROXY header, or it is closed.
Task<void> acceptConnections(Server& server, std::shared_ptr<asio::ip::tcp::acceptor> acceptor);

// A visitor's kept-alive connection whose next request belongs elsewhere, with what was read of
// that request and the visitor's address: routed afresh on the server's loop, as a new
// connection would be (the head limit starts again). Any loop may call it.
void routeNextRequest(Server& server, ByteStream transport, std::string start,
                      asio::ip::address visitor);

}  // namespace vexlin::server
