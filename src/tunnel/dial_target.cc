#include "tunnel/dial_target.h"

#include <chrono>

#include "net/dial.h"

namespace vexlin {

Task<Result<LocalConn>> dialTarget(Scope scope, std::string target,
                                   std::chrono::steady_clock::duration limit) {
  Result<TargetAddress> parsed = parseTarget(target);
  if (!parsed) co_return std::unexpected(std::move(parsed.error()));
  auto hostPort = splitHostPort(parsed->address);
  if (!hostPort) co_return std::unexpected(std::move(hostPort.error()));

  // One limit over resolution, connect and handshake together.
  const auto deadline = net::Clock::now() + limit;
  // Keep-alive finds a silently dead local service: plain TCP after 30 s of silence, TLS after 15
  // s.
  net::KeepAlive keepAlive{std::chrono::seconds(parsed->tls ? 15 : 30), std::chrono::seconds(15),
                           9};
  auto socket = co_await net::dialTcp(std::move(hostPort->first), std::move(hostPort->second),
                                      keepAlive, deadline, scope);
  if (!socket) co_return std::unexpected(std::move(socket.error()));
  if (!parsed->tls) co_return LocalConn(std::move(*socket));

  auto stream = co_await net::tlsHandshake(std::move(*socket), parsed->serverName, deadline, scope);
  if (!stream) co_return std::unexpected(std::move(stream.error()));
  co_return std::move(*stream);
}

}  // namespace vexlin
