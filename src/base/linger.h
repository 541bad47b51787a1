#pragma once

// The end of a connection after a final answer, written once for the client's loopback servers
// and the server's answers to visitors.

#include <array>
#include <boost/asio/ip/tcp.hpp>
#include <cstddef>

#include "base/asio.h"

namespace vexlin {

// No more sending (the peer sees the end at once), then what the peer still sends is read and
// dropped, up to limit bytes, until it hangs up: closing at once could reset the connection
// before the peer has read the answer. stream is what the peer talks through (the socket itself,
// or TLS over socket).
template <class Stream>
Task<void> lingerAfterAnswer(Stream& stream, asio::ip::tcp::socket& socket, std::size_t limit) {
  boost::system::error_code ignored;
  socket.shutdown(asio::ip::tcp::socket::shutdown_send, ignored);
  std::array<char, 16384> sink;
  std::size_t total = 0;
  while (total < limit) {
    auto [ec, n] = co_await stream.async_read_some(asio::buffer(sink), kAwait);
    if (ec) break;
    total += n;
  }
}

}  // namespace vexlin
