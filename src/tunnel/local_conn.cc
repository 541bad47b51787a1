#include "tunnel/local_conn.h"

#include <boost/asio/write.hpp>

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
  auto [ec, n] = tls_ ? co_await asio::async_write(*tls_, buffer, kAwait)
                      : co_await asio::async_write(*plain_, buffer, kAwait);
  co_return ec;
}

void LocalConn::close() {
  boost::system::error_code ignored;
  if (tls_) {
    tls_->lowest_layer().close(ignored);
  } else if (plain_) {
    plain_->close(ignored);
  }
}

}  // namespace vexlin
