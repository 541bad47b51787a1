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
void setKeepAlive(boost::asio::ip::tcp::socket& socket, KeepAlive keepAlive);

}  // namespace vexlin::net
