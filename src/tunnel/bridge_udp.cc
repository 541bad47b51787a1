#include "tunnel/bridge_udp.h"

#include <boost/asio/ip/udp.hpp>
#include <chrono>
#include <cstddef>

#include "base/directions.h"
#include "base/log.h"
#include "net/dial.h"
#include "tunnel/dial_target.h"

namespace vexlin {

namespace {

using asio::ip::udp;
using boost::system::error_code;

// The largest UDP payload over IPv4; the receive buffer holds one byte more, so that a longer
// datagram shows itself by filling it.
constexpr std::size_t kMaxDatagram = 65507;
constexpr std::size_t kReceiveBuffer = kMaxDatagram + 1;

// A UDP socket connected to the target text's address within the target dial limit.
Task<Result<udp::socket>> connectUdp(std::string target, Scope scope) {
  std::string address = isDecimalInteger(target) ? "127.0.0.1:" + target : target;
  if (address.starts_with("udp://")) address.erase(0, 6);
  auto hostPort = splitHostPort(address);
  if (!hostPort) co_return std::unexpected(std::move(hostPort.error()));

  auto executor = co_await asio::this_coro::executor;
  net::AttemptGuard guard(executor, net::Clock::now() + kTargetDialLimit, scope);
  if (guard.ended()) co_return std::unexpected(guard.endedError());
  auto endpoints =
      co_await net::resolve<udp>(std::move(hostPort->first), std::move(hostPort->second), guard);
  if (!endpoints) co_return std::unexpected(std::move(endpoints.error()));
  const udp::endpoint endpoint = endpoints->front();

  udp::socket socket(executor);
  error_code ec;
  socket.open(endpoint.protocol(), ec);
  if (!ec) socket.connect(endpoint, ec);
  if (ec) co_return std::unexpected(Error(ec.message()));
  co_return std::move(socket);
}

// A connected UDP socket reports an earlier datagram's port-unreachable notice as
// ECONNREFUSED on its next call: that is no failure of this socket, and the stream goes on (a
// service that starts later on that port gets its datagrams).
bool isUnreachableReport(const error_code& ec) { return ec == asio::error::connection_refused; }

// Server to local: one binary message, one datagram. A text message ends the stream.
Task<void> copyToLocal(ws::Connection& data, udp::socket& local) {
  for (;;) {
    auto message = co_await data.readMessage();
    if (!message || message->first != ws::Kind::binary) co_return;
    for (;;) {
      auto [ec, n] = co_await local.async_send(asio::buffer(message->second), kAwait);
      if (!ec) break;
      // The report was consumed by this call; the datagram itself was not sent yet.
      if (!isUnreachableReport(ec)) co_return;
    }
  }
}

// Local to server: one datagram, one binary message; a datagram too long to forward is dropped.
Task<void> copyToServer(udp::socket& local, ws::Connection& data) {
  auto buffer = std::make_unique_for_overwrite<char[]>(kReceiveBuffer);
  for (;;) {
    auto [ec, n] = co_await local.async_receive(asio::buffer(buffer.get(), kReceiveBuffer), kAwait);
    if (ec) {
      if (isUnreachableReport(ec)) continue;
      co_return;
    }
    if (n > kMaxDatagram) continue;
    if (co_await data.write(ws::Kind::binary, asio::buffer(buffer.get(), n))) co_return;
  }
}

void closeSocket(udp::socket& socket) {
  error_code ignored;
  socket.close(ignored);
}

}  // namespace

Task<void> bridgeUDP(Scope scope, std::shared_ptr<ws::Connection> data, std::string target) {
  Result<udp::socket> connected = co_await connectUdp(std::move(target), scope);
  if (!connected) {
    logLine("UDP target: " + connected.error().message());
    co_return;
  }
  udp::socket local = std::move(*connected);
  struct LocalCloser {
    udp::socket& socket;
    ~LocalCloser() { closeSocket(socket); }
  } closeLocal{local};

  // Declared after the socket's closer, so that on the way out the scope is cancelled first.
  Scope stream = scope.child();
  struct ScopeCanceller {
    Scope& scope;
    ~ScopeCanceller() { scope.cancel(); }
  } cancelStream{stream};
  Scope::Registration watcher = stream.onCancel([&data, &local] {
    data->close();
    closeSocket(local);
  });

  // Set before either direction reads.
  data->setReadLimit(static_cast<std::int64_t>(kMaxDatagram));

  Task<void> toLocal = copyToLocal(*data, local);
  Task<void> toServer = copyToServer(local, *data);
  co_await runBothDirections(stream, std::move(toLocal), std::move(toServer));
}

}  // namespace vexlin
