// Opening a connection: dialling, TLS and the upgrade exchange within one time limit.
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <optional>
#include <utility>

#include "net/dial.h"
#include "net/handshake.h"
#include "net/stream_transport.h"
#include "net/websocket.h"

namespace vexlin::ws {

namespace {

namespace http = boost::beast::http;

using tcp = asio::ip::tcp;
using boost::system::error_code;

constexpr std::size_t kAnswerBodyLimit = 1024;

// Sends the upgrade request and reads the answer; gives the bytes that came after the answer's
// header (the first frame bytes), or the failure with a refused answer attached.
Task<Result<std::string>> exchange(ByteStream& stream, const WsTarget& target,
                                   const Headers& headers, net::AttemptGuard& guard) {
  const std::string key = newKey();
  const std::string request = upgradeRequest(target, headers, key);
  if (error_code ec = co_await stream.write(asio::buffer(request))) {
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

  // One guard over the whole attempt: resolution, connect, TLS and the upgrade exchange.
  std::optional<ByteStream> stream;
  Result<std::string> pending = std::string();
  {
    net::AttemptGuard guard(executor, deadline, scope);
    if (guard.ended()) co_return std::unexpected(guard.endedError());
    auto endpoints = co_await net::resolve<tcp>(target->host, target->port, guard);
    if (!endpoints) co_return std::unexpected(endpoints.error());
    auto socket = co_await net::connectTcp(*endpoints, settings.keepAlive, guard);
    if (!socket) co_return std::unexpected(socket.error());
    if (target->tls) {
      auto tls = co_await net::tlsHandshake(std::move(*socket), target->host, guard);
      if (!tls) co_return std::unexpected(tls.error());
      stream.emplace(std::move(*tls));
    } else {
      stream.emplace(std::move(*socket));
    }
    ByteStream* raw = &*stream;
    guard.setCloser([raw] { raw->close(); });
    pending = co_await exchange(*stream, *target, headers, guard);
    guard.clearCloser();
  }
  auto transport = net::streamTransport(std::move(*stream));
  // A failed attempt's connection closes with its transport here.
  if (!pending) co_return std::unexpected(pending.error());
  co_return makeConnection(executor, std::move(transport), settings, std::move(*pending));
}

}  // namespace vexlin::ws
