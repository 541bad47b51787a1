#pragma once

// Opening a TCP listener, written once for the loopback servers of the client and for the
// server's listener and tunnel ports. Each caller words the failure its own way.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>
#include <expected>

namespace vexlin {

// Which step of opening a listener failed, and how.
struct ListenFailure {
  const char* step;  // "socket", "bind" or "listen"
  boost::system::error_code error;
};

// A listener on endpoint (port 0: one the system picks), with SO_REUSEADDR so that connections
// of an earlier run lingering in TIME_WAIT do not keep the port.
std::expected<boost::asio::ip::tcp::acceptor, ListenFailure> listenOn(
    boost::asio::any_io_executor executor, const boost::asio::ip::tcp::endpoint& endpoint);

}  // namespace vexlin
