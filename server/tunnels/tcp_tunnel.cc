// The public port of a tcp tunnel: every accepted connection becomes a stream.

#include <boost/asio/ip/tcp.hpp>

#include "base/accept_loop.h"
#include "base/listen.h"
#include "tunnels/byte_stream_end.h"
#include "tunnels/tunnels.h"

namespace vexlin::server {
namespace {

Result<tcp::acceptor> bindTcp(Server& server, std::uint16_t port) {
  auto listener = listenOn(server.executor, tcp::endpoint(server.address, port));
  if (!listener) {
    return fail("tcp port " + std::to_string(port) + ": " + listener.error().error.message());
  }
  return std::move(*listener);
}

Task<void> acceptVisitors(Server* server, std::shared_ptr<LiveTunnel> tunnel,
                          std::shared_ptr<tcp::acceptor> acceptor, CompletionCounter* tasks) {
  // Accepting ends with the tunnel, or when the server stops taking visitors.
  Scope accepting = tunnel->scope.child();
  auto stopAccepting = server->intake.onCancel([accepting] { accepting.cancel(); });
  std::function<void(tcp::socket)> onAccept = [server, tunnel](tcp::socket socket) {
    if (tunnel->pendingStreams >= server->options.maxPendingStreams || !tunnel->roomFor(0))
      return;  // the socket closes here
    ErrorCode ignored;
    socket.set_option(tcp::no_delay(true), ignored);
    auto end = std::make_shared<ByteStreamEnd>(ByteStream(std::move(socket)));
    tunnel->announce(server->streams.add(tunnel, end), "");
  };
  AcceptOptions options{.everyFailurePasses = true};  // the port is kept whatever happens
  co_await acceptLoop(*acceptor, accepting, onAccept, options);
  tasks->done();
}

}  // namespace

Result<std::string> startTcpTunnel(Server& server, NameRecord& record,
                                   std::shared_ptr<LiveTunnel> tunnel, CompletionCounter& tasks) {
  Result<tcp::acceptor> acceptor = server.tcpPorts.bindFor(
      record.tcpPort, [&](std::uint16_t port) { return bindTcp(server, port); },
      "no free tcp port on the server");
  if (!acceptor) return std::unexpected(acceptor.error());
  std::uint16_t port = acceptor->local_endpoint().port();
  tasks.add();
  spawn(server.executor,
        acceptVisitors(&server, tunnel, std::make_shared<tcp::acceptor>(std::move(*acceptor)),
                       &tasks));
  return server.portUrl("tcp", port);
}

}  // namespace vexlin::server
