/*
 * Runs the server's side of the TLS handshake and ends connections without passing socket errors
 * on.
 */
#include "transport.h"

namespace vexlin::server {

Task<ErrorCode> Transport::handshake() {
  if (!tls_) co_return ErrorCode();
  auto [ec] = co_await tls_->async_handshake(asio::ssl::stream_base::server, kAwait);
  co_return ec;
}

void Transport::close() {
  ErrorCode ignored;
  lowest().close(ignored);
}

void teardown(boost::beast::role_type, Transport& transport, ErrorCode& ec) {
  ErrorCode ignored;
  transport.lowest().shutdown(tcp::socket::shutdown_send, ignored);
  transport.close();
  // Success even when the shutdown failed, as when the peer has already gone.
  ec = {};
}

}  // namespace vexlin::server
