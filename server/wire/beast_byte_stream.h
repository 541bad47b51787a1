#pragma once

// The server's connections, plain TCP or TLS over TCP, are ByteStreams; the functions below let
// Beast's WebSocket stream run over one (its time limits close the connection, and the end of a
// closing handshake is ours).

#include <boost/asio/post.hpp>
#include <boost/beast/core/role.hpp>
#include <boost/system/error_code.hpp>
#include <utility>

#include "base/byte_stream.h"

namespace vexlin {

// Found by argument-dependent lookup from Beast's WebSocket stream.
inline void beast_close_socket(ByteStream& stream) { stream.close(); }

// The end of a WebSocket closing handshake: nothing is left to say, so the connection is shut
// for sending (the close frame already went out) and closed.
void teardown(boost::beast::role_type role, ByteStream& stream, boost::system::error_code& ec);

template <class Handler>
void async_teardown(boost::beast::role_type role, ByteStream& stream, Handler&& handler) {
  boost::system::error_code ec;
  teardown(role, stream, ec);
  asio::post(stream.get_executor(),
             [h = std::forward<Handler>(handler), ec]() mutable { std::move(h)(ec); });
}

namespace server {

using tcp = asio::ip::tcp;
using ErrorCode = boost::system::error_code;

}  // namespace server

}  // namespace vexlin
