/*
 * Gives plain TCP and TLS one interface: the constructor fills one of two members, and each
 * operation tests tls_ to pick the stream.
 */
#include "tunnel/local_conn.h"

namespace vexlin {

LocalConn::LocalConn(asio::ip::tcp::socket socket) : plain_(std::move(socket)) {}

LocalConn::LocalConn(std::unique_ptr<net::TlsStream> tls) : tls_(std::move(tls)) {}

Task<std::pair<boost::system::error_code, std::size_t>> LocalConn::readSome(
    asio::mutable_buffer buffer) {
  auto [ec, n] = tls_ ? co_await tls_->async_read_some(buffer, kAwait)
                      : co_await plain_->async_read_some(buffer, kAwait);
  co_return std::pair{ec, n};
}

Task<boost::system::error_code> LocalConn::write(asio::const_buffer buffer) {
  while (buffer.size() > 0) {
    auto [ec, n] = tls_ ? co_await tls_->async_write_some(buffer, kAwait)
                        : co_await plain_->async_write_some(buffer, kAwait);
    // Counted per partial write, so progress shows while a long write is pending: if 4 of 10 bytes
    // are taken, 4 are added and the loop goes on with 6.
    written_ += n;
    buffer += n;
    if (ec) co_return ec;
  }
  co_return boost::system::error_code();
}

void LocalConn::close() {
  boost::system::error_code ignored;
  if (tls_) {
    // Closes the TCP socket underneath without a TLS closing exchange, which would have to wait
    // for the peer.
    tls_->lowest_layer().close(ignored);
  } else if (plain_) {
    plain_->close(ignored);
  }
}

}  // namespace vexlin
