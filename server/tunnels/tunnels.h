#pragma once

// Opening the public port of a tcp or udp tunnel and serving its visitors until the tunnel's
// scope ends. A reserved name keeps its port for as long as the reservation lasts.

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

}  // namespace vexlin::server
