#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <memory>

#include "base/asio.h"
#include "server.h"

namespace vexlin::server {

// Serves GET /metrics (the Prometheus text format) on its own listener until the server stops
// accepting. No token: bind it where only the monitoring can reach it.
Task<void> serveMetrics(Server& server, std::shared_ptr<asio::ip::tcp::acceptor> acceptor);

}  // namespace vexlin::server
