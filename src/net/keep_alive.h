#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <chrono>

namespace vexlin::net {

// TCP keep-alive: the first probe after `idle` of silence, then every `interval`, and the
// connection is dropped after `count` unanswered probes.
struct KeepAlive {
  std::chrono::seconds idle{15};
  std::chrono::seconds interval{15};
  int count = 9;
};

// Turns keep-alive on with these periods; failures are ignored (the connection works without).
// The periods come after the switch: set on a connection that has already lived a while, the
// first probe still comes `idle` after the last data received.
void setKeepAlive(boost::asio::ip::tcp::socket& socket, KeepAlive keepAlive);
// The same on the connection's descriptor; nothing for -1.
void setKeepAlive(int handle, KeepAlive keepAlive);

}  // namespace vexlin::net
