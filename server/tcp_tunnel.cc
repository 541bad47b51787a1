// The public port of a tcp tunnel: every accepted connection becomes a stream.

#include <boost/asio/ip/tcp.hpp>

#include "base/listen.h"
#include "byte_stream.h"
#include "tunnels.h"

namespace vexlin::server {
namespace {

Result<tcp::acceptor> bindTcp(Server& server, std::uint16_t port) {
  auto listener = listenOn(server.executor, tcp::endpoint(server.address, port));
  if (!listener) {
    return fail("tcp port " + std::to_string(port) + ": " + listener.error().error.message());
  }
  return std::move(*listener);
}

// Accepts until the tunnel's scope or the server's intake is cancelled; either one closes the
// acceptor, which ends a waiting accept with an error. The coroutine shares ownership of the
// tunnel and the acceptor, but server and tasks are plain pointers that must outlive it.
Task<void> acceptVisitors(Server* server, std::shared_ptr<LiveTunnel> tunnel,
                          std::shared_ptr<tcp::acceptor> acceptor, CompletionCounter* tasks) {
  auto close = [acceptor] {
    ErrorCode ignored;
    acceptor->close(ignored);
  };
  auto closer = tunnel->scope.onCancel(close);
  auto stopAccepting = server->intake.onCancel(close);
  while (!tunnel->scope.cancelled()) {
    auto [ec, socket] = co_await acceptor->async_accept(kAwait);
    // Checked before ec, because closing the acceptor also makes the accept fail, and that must
    // end the loop instead of leading to a sleep and a retry.
    if (tunnel->scope.cancelled() || server->intake.cancelled()) break;
    if (ec) {
      // Out of file descriptors and the like: give the system a moment instead of spinning.
      bool slept = co_await tunnel->scope.sleep(std::chrono::milliseconds(100));
      if (!slept) break;
      continue;
    }
    if (tunnel->pendingStreams >= kMaxPendingStreams) continue;  // the socket closes here
    ErrorCode ignored;
    socket.set_option(tcp::no_delay(true), ignored);
    auto end = std::make_shared<ByteStreamEnd>(Transport(std::move(socket)), false);
    tunnel->announce(server->streams.add(tunnel, end), "");
  }
  // Matches the add() in startTcpTunnel; each break above leads here.
  tasks->done();
}

}  // namespace

// The port is bound before anything is spawned, so a failed bind goes back to the caller with no
// task counted.
Result<std::string> startTcpTunnel(Server& server, NameRecord& record,
                                   std::shared_ptr<LiveTunnel> tunnel, CompletionCounter& tasks) {
  Result<tcp::acceptor> acceptor = server.tcpPorts.bindFor(
      record.tcpPort, [&](std::uint16_t port) { return bindTcp(server, port); },
      "no free tcp port on the server");
  if (!acceptor) return std::unexpected(acceptor.error());
  // Read now, because the acceptor is moved into the coroutine below.
  std::uint16_t port = acceptor->local_endpoint().port();
  // Counted before the spawn, so that done() cannot come ahead of its add().
  tasks.add();
  spawn(server.executor,
        acceptVisitors(&server, tunnel, std::make_shared<tcp::acceptor>(std::move(*acceptor)), &tasks));
  return server.portUrl("tcp", port);
}

}  // namespace vexlin::server
