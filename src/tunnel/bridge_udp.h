#pragma once

#include <memory>
#include <string>

#include "base/scope.h"
#include "net/websocket.h"

namespace vexlin {

// Relays the datagrams of one udp stream between its open data connection and a UDP socket
// connected to the target: one binary message per datagram each way. Returns when the stream is
// over; the caller closes the data connection. A target that can't be reached is logged.
Task<void> bridgeUDP(Scope scope, std::shared_ptr<ws::Connection> data, std::string target);

}  // namespace vexlin
