#include "base/byte_stream.h"

#include <poll.h>

#include <boost/asio/ssl/error.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <tuple>

namespace vexlin {

using tcp = asio::ip::tcp;

struct ByteStream::Tls {
  Tls(tcp::socket socket, asio::ssl::context& context, asio::ssl::stream_base::handshake_type role)
      : stream(std::move(socket), context), role(role) {}
  asio::ssl::stream<tcp::socket> stream;
  asio::ssl::stream_base::handshake_type role;
};

ByteStream::ByteStream(tcp::socket socket) : plain_(std::move(socket)) {}

ByteStream::ByteStream(std::unique_ptr<Tls> tls) : tls_(std::move(tls)) {}

ByteStream ByteStream::tlsClient(tcp::socket socket, asio::ssl::context& context) {
  return ByteStream(
      std::make_unique<Tls>(std::move(socket), context, asio::ssl::stream_base::client));
}

ByteStream ByteStream::tlsServer(tcp::socket socket, asio::ssl::context& context) {
  return ByteStream(
      std::make_unique<Tls>(std::move(socket), context, asio::ssl::stream_base::server));
}

ByteStream::ByteStream(ByteStream&&) noexcept = default;
ByteStream& ByteStream::operator=(ByteStream&&) noexcept = default;
ByteStream::~ByteStream() = default;

tcp::socket& ByteStream::tlsSocket() { return tls_->stream.next_layer(); }

ssl_st* ByteStream::tlsSession() { return tls_ ? tls_->stream.native_handle() : nullptr; }

Task<ByteStream::ErrorCode> ByteStream::handshake() {
  if (!tls_) co_return ErrorCode();
  auto [ec] = co_await tls_->stream.async_handshake(tls_->role, kAwait);
  co_return ec;
}

void ByteStream::tlsReadSome(asio::mutable_buffer buffer, Handler handler) {
  tls_->stream.async_read_some(buffer, std::move(handler));
}

void ByteStream::tlsWriteSome(asio::const_buffer buffer, Handler handler) {
  tls_->stream.async_write_some(buffer, std::move(handler));
}

Task<std::pair<ByteStream::ErrorCode, std::size_t>> ByteStream::readSome(
    asio::mutable_buffer buffer) {
  if (tls_) {
    auto [ec, n] = co_await tls_->stream.async_read_some(buffer, kAwait);
    co_return std::pair{ec, n};
  }
  auto [ec, n] = co_await plain_->async_read_some(buffer, kAwait);
  co_return std::pair{ec, n};
}

bool ByteStream::endedWithoutCloseNotify(const ErrorCode& ec) {
  return ec == asio::ssl::error::stream_truncated;
}

bool ByteStream::makeNonBlocking(ErrorCode& ec) {
  ec = ErrorCode();
  if (tls_ || !plain_) return false;
  if (!nonBlocking_) {
    // A synchronous read or write must never block the loop. A socket dialled by the client is
    // non-blocking already (no system call to ask).
    if (!plain_->non_blocking()) plain_->non_blocking(true, ec);
    if (ec) return false;
    nonBlocking_ = true;
  }
  return true;
}

std::size_t ByteStream::readNow(asio::mutable_buffer buffer, ErrorCode& ec) {
  if (!makeNonBlocking(ec)) return 0;
  const std::size_t n = plain_->read_some(buffer, ec);
  if (ec == asio::error::would_block || ec == asio::error::try_again) ec = ErrorCode();
  return n;
}

std::size_t ByteStream::writeNow(asio::const_buffer buffer, ErrorCode& ec) {
  if (buffer.size() == 0 || !makeNonBlocking(ec)) return 0;
  const std::size_t n = plain_->write_some(buffer, ec);
  if (ec == asio::error::would_block || ec == asio::error::try_again) ec = ErrorCode();
  written_ += n;
  return n;
}

Task<ByteStream::ErrorCode> ByteStream::write(asio::const_buffer buffer) {
  // What a plain connection takes at once goes without a turn of the loop; only the rest waits.
  ErrorCode failed;
  buffer += writeNow(buffer, failed);
  if (failed) co_return failed;
  while (buffer.size() > 0) {
    ErrorCode ec;
    std::size_t n = 0;
    if (tls_) {
      std::tie(ec, n) = co_await tls_->stream.async_write_some(buffer, kAwait);
    } else {
      std::tie(ec, n) = co_await plain_->async_write_some(buffer, kAwait);
    }
    written_ += n;
    buffer += n;
    if (ec) co_return ec;
  }
  co_return ErrorCode();
}

bool ByteStream::peerEnded() {
  if (!plain_ && !tls_) return true;
  tcp::socket& s = socket();
  if (!s.is_open()) return true;
  // The kernel reports the peer's end (RDHUP) even with unread bytes queued before it, which a
  // read can't see until they have been consumed.
  pollfd watched{.fd = s.native_handle(), .events = POLLRDHUP};
  return ::poll(&watched, 1, 0) == 1 && (watched.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
}

void ByteStream::close() {
  if (!plain_ && !tls_) return;
  ErrorCode ignored;
  socket().close(ignored);
}

}  // namespace vexlin
