#pragma once

// Opening the public port of a tcp or udp tunnel and serving its visitors until the tunnel's
// scope ends. A reserved name keeps its port for as long as the reservation lasts.

#include <boost/asio/ip/tcp.hpp>
#include <memory>
#include <string>

#include "base/completion.h"
#include "base/error.h"
#include "server.h"
#include "state/names.h"
#include "tunnels/tunnel.h"

namespace vexlin::server {

// Each opens the port (the one the name kept, or the first free one of the range), starts the
// visitor task counted in `tasks`, and gives the public address.
Result<std::string> startTcpTunnel(Server& server, NameRecord& record,
                                   std::shared_ptr<LiveTunnel> tunnel, CompletionCounter& tasks);
Result<std::string> startUdpTunnel(Server& server, NameRecord& record,
                                   std::shared_ptr<LiveTunnel> tunnel, CompletionCounter& tasks);

// On a node of a cluster: takes the visitors of port `port` of the tcp range, which another
// node's tunnel holds, until `scope` is cancelled (or the acceptor closed); each becomes a stream
// of that tunnel's stand-in here.
Result<std::shared_ptr<tcp::acceptor>> relayTcpPort(Server& server, std::uint16_t port,
                                                    Scope scope);
// The same for port `port` of the udp range, whose tunnel another node holds: each visitor
// address there is a stream of `standIn`, until `scope` (within the stand-in's) is cancelled.
Status relayUdpPort(Server& server, std::uint16_t port, std::shared_ptr<LiveTunnel> standIn,
                    Scope scope);

}  // namespace vexlin::server
