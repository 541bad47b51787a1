#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>

#include "base/asio.h"
#include "base/scope.h"
#include "fixed_limits.h"
#include "metrics.h"
#include "server.h"

namespace vexlin::server {

// What the metrics listener shows and when it stops; all of it belongs to the caller's loop.
struct MetricsSource {
  Scope intake;  // cancelled: no more connections are taken
  Scope root;    // cancelled: every connection is closed and the listener's thread ends
  // Copies what the page shows into an empty snapshot; called on the caller's loop.
  std::function<void(MetricsSnapshot&)> snapshot;
};

// Serves GET /metrics (the Prometheus text format) on its own listener until the root scope is
// cancelled. The connections are served and the pages written on an event loop and thread of
// the listener's own: a scrape costs the caller's loop only a snapshot, which the scrapes that
// ask before it is taken share. No token: bind it where only the monitoring can reach it.
Task<void> serveMetrics(MetricsSource source, std::shared_ptr<asio::ip::tcp::acceptor> acceptor,
                        MetricsLimits limits = {});

// The same for the server, on its first loop, with the default limits.
Task<void> serveMetrics(Server& server, std::shared_ptr<asio::ip::tcp::acceptor> acceptor);

}  // namespace vexlin::server
