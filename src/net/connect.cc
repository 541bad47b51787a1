// Opening a connection: dialling, TLS and the upgrade exchange within one time limit.
#include <poll.h>

#include <boost/asio/ssl/error.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <utility>

#include "net/dial.h"
#include "net/handshake.h"
#include "net/websocket.h"

namespace vexlin::ws {

namespace {

namespace http = boost::beast::http;

using tcp = asio::ip::tcp;
using boost::system::error_code;

// The kernel reports the peer's end of the stream (RDHUP) even with unread bytes queued before
// it, which a read can't see until they have been consumed.
bool hungUp(tcp::socket& socket) {
  if (!socket.is_open()) return true;
  pollfd watched{.fd = socket.native_handle(), .events = POLLRDHUP};
  return ::poll(&watched, 1, 0) == 1 && (watched.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
}

constexpr std::size_t kAnswerBodyLimit = 1024;
constexpr net::KeepAlive kKeepAlive{std::chrono::seconds(15), std::chrono::seconds(15), 9};

class TcpTransport final : public net::Transport {
 public:
  explicit TcpTransport(tcp::socket socket) : socket_(std::move(socket)) {
    // Only readAvailable reads synchronously; it must never block.
    error_code ignored;
    socket_.non_blocking(true, ignored);
  }
  Task<std::pair<error_code, std::size_t>> readSome(asio::mutable_buffer buffer) override {
    if (kept_) co_return std::pair{std::exchange(kept_, error_code()), std::size_t{0}};
    auto [ec, n] = co_await socket_.async_read_some(buffer, kAwait);
    co_return std::pair{ec, n};
  }
  std::size_t readAvailable(asio::mutable_buffer buffer) override {
    if (kept_) return 0;
    error_code ec;
    const std::size_t n = socket_.read_some(buffer, ec);
    if (ec == asio::error::would_block || ec == asio::error::try_again) return 0;
    kept_ = ec;
    return n;
  }
  Task<error_code> write(asio::const_buffer buffer) override {
    auto [ec, n] = co_await asio::async_write(socket_, buffer, kAwait);
    co_return ec;
  }
  void close() override {
    error_code ignored;
    socket_.close(ignored);
  }
  bool peerEnded() override { return hungUp(socket_); }

 private:
  tcp::socket socket_;
  error_code kept_;  // a failure readAvailable met, for the next readSome
};

class TlsTransport final : public net::Transport {
 public:
  explicit TlsTransport(std::unique_ptr<net::TlsStream> stream) : stream_(std::move(stream)) {}
  Task<std::pair<error_code, std::size_t>> readSome(asio::mutable_buffer buffer) override {
    auto [ec, n] = co_await stream_->async_read_some(buffer, kAwait);
    // The TCP connection ending without close_notify is an end of the stream too.
    if (ec == asio::ssl::error::stream_truncated) ec = asio::error::eof;
    co_return std::pair{ec, n};
  }
  Task<error_code> write(asio::const_buffer buffer) override {
    auto [ec, n] = co_await asio::async_write(*stream_, buffer, kAwait);
    co_return ec;
  }
  void close() override {
    error_code ignored;
    stream_->next_layer().close(ignored);
  }
  bool peerEnded() override { return hungUp(stream_->next_layer()); }

 private:
  std::unique_ptr<net::TlsStream> stream_;
};

// Sends the upgrade request and reads the answer; gives the bytes that came after the answer's
// header (the first frame bytes), or the failure with a refused answer attached.
template <class Stream>
Task<Result<std::string>> exchange(Stream& stream, const WsTarget& target, const Headers& headers,
                                   net::AttemptGuard& guard) {
  const std::string key = newKey();
  const std::string request = upgradeRequest(target, headers, key);
  if (auto [ec, n] = co_await asio::async_write(stream, asio::buffer(request), kAwait); ec) {
    co_return std::unexpected(guard.failure(ec));
  }

  boost::beast::flat_buffer buffer;
  http::response_parser<http::buffer_body> parser;
  if (auto [ec, n] = co_await http::async_read_header(stream, buffer, parser, kAwait); ec) {
    co_return std::unexpected(guard.failure(ec));
  }
  if (guard.ended()) co_return std::unexpected(guard.endedError());

  const auto& answer = parser.get();
  Headers fields;
  for (const auto& field : answer) {
    fields.emplace_back(std::string(field.name_string()), std::string(field.value()));
  }
  const int status = static_cast<int>(answer.result_int());
  if (!answerAccepts(status, fields, key)) {
    // Keep at most the first 1024 bytes of the body; whatever stops the reading ends it.
    char body[kAnswerBodyLimit];
    std::size_t got = 0;
    while (!parser.is_done() && got < sizeof body && !guard.ended()) {
      parser.get().body().data = body + got;
      parser.get().body().size = sizeof body - got;
      auto [ec, n] = co_await http::async_read(stream, buffer, parser, kAwait);
      got = sizeof body - parser.get().body().size;
      if (ec && ec != http::error::need_buffer) break;
    }
    Error error("websocket: bad handshake");
    error.withAnswer(HttpAnswer{status, std::move(fields), std::string(body, got)});
    co_return std::unexpected(std::move(error));
  }
  const auto pending = buffer.data();
  co_return std::string(static_cast<const char*>(pending.data()), pending.size());
}

}  // namespace

Task<Result<std::shared_ptr<Connection>>> connect(std::string url, Headers headers,
                                                  Settings settings, Scope scope) {
  auto executor = co_await asio::this_coro::executor;
  const auto deadline = net::Clock::now() + settings.handshakeLimit;
  auto target = parseWsUrl(url);
  if (!target) co_return std::unexpected(target.error());

  auto socket = co_await net::dialTcp(target->host, target->port, kKeepAlive, deadline, scope);
  if (!socket) co_return std::unexpected(socket.error());

  std::unique_ptr<net::Transport> transport;
  Result<std::string> pending = std::string();
  if (target->tls) {
    auto stream = co_await net::tlsHandshake(std::move(*socket), target->host, deadline, scope);
    if (!stream) co_return std::unexpected(stream.error());
    net::AttemptGuard guard(executor, deadline, scope);
    net::TlsStream* raw = stream->get();
    guard.setCloser([raw] {
      error_code ignored;
      raw->next_layer().close(ignored);
    });
    pending = co_await exchange(**stream, *target, headers, guard);
    guard.clearCloser();
    transport = std::make_unique<TlsTransport>(std::move(*stream));
  } else {
    net::AttemptGuard guard(executor, deadline, scope);
    tcp::socket* raw = &*socket;
    guard.setCloser([raw] {
      error_code ignored;
      raw->close(ignored);
    });
    pending = co_await exchange(*socket, *target, headers, guard);
    guard.clearCloser();
    transport = std::make_unique<TcpTransport>(std::move(*socket));
  }
  // A failed attempt's connection closes with its transport here.
  if (!pending) co_return std::unexpected(pending.error());
  co_return makeConnection(executor, std::move(transport), settings, std::move(*pending));
}

}  // namespace vexlin::ws
