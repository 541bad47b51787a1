// A visitor of an http tunnel: the request head names the tunnel by its Host; everything read
// so far travels to the client as the stream's preface.

#include "base/base64.h"
#include "byte_stream.h"
#include "routes.h"
#include "tunnels.h"

namespace vexlin::server {

Task<void> serveVisitor(Server& server, Transport transport, RequestHead head, std::string name) {
  auto tunnel = server.names.live(name);
  if (!tunnel || tunnel->type != "http" || tunnel->scope.cancelled()) {
    std::string text = "No tunnel is published at " + name + "." + server.options.domain + ".\n";
    co_await answerAndClose(transport, 404, text);
    co_return;
  }
  if (tunnel->pendingStreams >= server.options.maxPendingStreams) {
    co_await answerAndClose(transport, 503, "The tunnel is busy; try again.\n");
    co_return;
  }
  std::string preface = base64Encode(head.bytes);
  if (!tunnel->roomFor(preface.size())) {
    co_await answerAndClose(transport, 503, "The tunnel's client is not keeping up; try again.\n");
    co_return;
  }
  auto end = std::make_shared<ByteStreamEnd>(std::move(transport), true);
  // What was read of the visitor reaches the client inside the announcement: relayed bytes too.
  tunnel->counters->toClient(head.bytes.size());
  tunnel->announce(server.streams.add(tunnel, end), preface);
}

}  // namespace vexlin::server
