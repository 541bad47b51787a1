/*
 * Turns a target text into an open connection in steps that share one TargetDial. readTarget
 * parses the text and fixes the deadline, lookUpTarget fills in the endpoints when there are none
 * yet, and connectTarget needs those endpoints to connect and, for TLS, to run the handshake.
 * dialTarget runs the steps in that order for a caller with nothing to do in between.
 */
#include "tunnel/dial_target.h"

#include <chrono>

#include "net/dial.h"

namespace vexlin {

Result<TargetDial> readTarget(std::string_view target, std::chrono::steady_clock::duration limit) {
  // One limit over resolution, connect and handshake together.
  const auto deadline = net::Clock::now() + limit;
  Result<TargetAddress> parsed = parseTarget(target);
  if (!parsed) return std::unexpected(std::move(parsed.error()));
  auto hostPort = splitHostPort(parsed->address);
  if (!hostPort) return std::unexpected(std::move(hostPort.error()));
  TargetDial dial{
      std::move(*parsed), std::move(hostPort->first), std::move(hostPort->second), deadline, {}};
  if (auto literal = net::literalEndpoint(dial.host, dial.port)) dial.endpoints.push_back(*literal);
  return dial;
}

Task<std::optional<Error>> lookUpTarget(TargetDial& dial, net::AttemptGuard& guard) {
  if (!dial.endpoints.empty()) co_return std::nullopt;
  auto endpoints = co_await net::resolve<asio::ip::tcp>(dial.host, dial.port, guard);
  if (!endpoints) co_return std::move(endpoints.error());
  dial.endpoints = std::move(*endpoints);
  co_return std::nullopt;
}

net::KeepAlive localKeepAlive(bool tls) {
  return net::KeepAlive{std::chrono::seconds(tls ? 15 : 30), std::chrono::seconds(15), 9};
}

Task<Result<LocalConn>> connectTarget(TargetDial& dial, Scope scope, bool keepAliveNow) {
  // The deadline is a point in time, not a fresh allowance: if 4 s of a 10 s limit went on the
  // lookup, 6 s are left here.
  net::AttemptGuard guard(co_await asio::this_coro::executor, dial.deadline, std::move(scope));
  std::optional<net::KeepAlive> keepAlive;
  if (keepAliveNow) keepAlive = localKeepAlive(dial.address.tls);
  auto socket = co_await net::connectTcp(dial.endpoints, keepAlive, guard);
  if (!socket) co_return std::unexpected(std::move(socket.error()));
  if (!dial.address.tls) co_return LocalConn(std::move(*socket));

  // The same guard covers the handshake, so a service that accepts the connection but never
  // answers is given up at the deadline.
  auto stream = co_await net::tlsHandshake(std::move(*socket), dial.address.serverName, guard);
  if (!stream) co_return std::unexpected(std::move(stream.error()));
  co_return std::move(*stream);
}

Task<Result<LocalConn>> dialTarget(Scope scope, std::string target,
                                   std::chrono::steady_clock::duration limit) {
  Result<TargetDial> dial = readTarget(target, limit);
  if (!dial) co_return std::unexpected(std::move(dial.error()));
  if (dial->endpoints.empty()) {
    // The scope is copied into this guard because connectTarget still needs it below.
    net::AttemptGuard guard(co_await asio::this_coro::executor, dial->deadline, scope);
    if (auto failed = co_await lookUpTarget(*dial, guard)) {
      co_return std::unexpected(std::move(*failed));
    }
  }
  co_return co_await connectTarget(*dial, std::move(scope));
}

}  // namespace vexlin
