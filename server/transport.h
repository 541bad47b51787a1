#pragma once

// One accepted connection, plain TCP or TLS over TCP, behind a single stream type so that the
// WebSocket layer, the visitor relay and the HTTP answers are written once for both.

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/beast/core/role.hpp>
#include <boost/system/error_code.hpp>
#include <memory>
#include <optional>
#include <utility>

#include "base/asio.h"

namespace vexlin::server {

using tcp = asio::ip::tcp;
using ErrorCode = boost::system::error_code;

class Transport {
 public:
  using executor_type = asio::any_io_executor;

  // A plain connection.
  explicit Transport(tcp::socket socket) : plain_(std::move(socket)) {}
  // A connection that speaks TLS once handshake() has succeeded.
  Transport(tcp::socket socket, asio::ssl::context& context)
      : tls_(std::in_place, std::move(socket), context) {}

  Transport(Transport&&) = default;
  Transport& operator=(Transport&&) = default;

  executor_type get_executor() { return lowest().get_executor(); }
  bool tls() const { return tls_.has_value(); }
  tcp::socket& lowest() { return tls_ ? tls_->next_layer() : *plain_; }

  // The server side of the TLS handshake; nothing for a plain connection.
  Task<ErrorCode> handshake();

  // Ends the connection at once. Pending reads and writes fail; closing twice is harmless.
  void close();

  template <class Buffers, class Token>
  auto async_read_some(const Buffers& buffers, Token&& token) {
    return asio::async_initiate<Token, void(ErrorCode, std::size_t)>(
        [this](auto handler, const Buffers& b) {
          if (tls_)
            tls_->async_read_some(b, std::move(handler));
          else
            plain_->async_read_some(b, std::move(handler));
        },
        token, buffers);
  }

  template <class Buffers, class Token>
  auto async_write_some(const Buffers& buffers, Token&& token) {
    return asio::async_initiate<Token, void(ErrorCode, std::size_t)>(
        [this](auto handler, const Buffers& b) {
          if (tls_)
            tls_->async_write_some(b, std::move(handler));
          else
            plain_->async_write_some(b, std::move(handler));
        },
        token, buffers);
  }

 private:
  std::optional<tcp::socket> plain_;
  std::optional<asio::ssl::stream<tcp::socket>> tls_;
};

// Lets Beast's WebSocket time limits close the connection.
inline void beast_close_socket(Transport& transport) { transport.close(); }

// The end of a WebSocket closing handshake: nothing is left to say, so the connection is shut
// for sending (the close frame already went out) and closed.
void teardown(boost::beast::role_type role, Transport& transport, ErrorCode& ec);

template <class Handler>
void async_teardown(boost::beast::role_type role, Transport& transport, Handler&& handler) {
  ErrorCode ec;
  teardown(role, transport, ec);
  asio::post(transport.get_executor(),
             [h = std::forward<Handler>(handler), ec]() mutable { std::move(h)(ec); });
}

}  // namespace vexlin::server
