/*
 * Shuts and closes the TCP connection beneath a WebSocket.
 */
#include "wire/beast_byte_stream.h"

namespace vexlin {

void teardown(boost::beast::role_type, ByteStream& stream, boost::system::error_code& ec) {
  boost::system::error_code ignored;
  stream.socket().shutdown(asio::ip::tcp::socket::shutdown_send, ignored);
  stream.close();
  // Success is reported even if the shutdown failed.
  ec = {};
}

}  // namespace vexlin
