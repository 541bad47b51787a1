#pragma once

#include <boost/asio/ip/tcp.hpp>

#include "base/asio.h"
#include "server.h"

namespace vexlin::server {

// Accepts connections until the server's root scope ends, and routes each by its request:
// a Host under the tunnel domain is a visitor; otherwise /_control, /_data/ID and /api/me,
// each with a bearer token.
Task<void> acceptConnections(Server& server, std::shared_ptr<asio::ip::tcp::acceptor> acceptor);

}  // namespace vexlin::server
