#include "listeners/listener.h"

#include <boost/beast/http/field.hpp>
#include <boost/beast/websocket/rfc6455.hpp>
#include <chrono>

#include "base/accept_loop.h"
#include "base/deadline.h"
#include "base/log.h"
#include "cluster/routes.h"
#include "listeners/routes.h"
#include "loops.h"
#include "net/messages.h"
#include "wire/http_head.h"
#include "wire/proxy_protocol.h"
#include "wire/request_checks.h"

namespace vexlin::server {
namespace {

namespace http = boost::beast::http;

// The tunnel name when `host` is NAME.DOMAIN, else nothing.
std::optional<std::string> tunnelName(const Server& server, std::string_view host) {
  std::string bare = hostWithoutPort(host);
  std::string suffix = "." + server.options.domain;
  if (bare.size() <= suffix.size() || !bare.ends_with(suffix)) return std::nullopt;
  std::string name = bare.substr(0, bare.size() - suffix.size());
  if (name.find('.') != std::string::npos) return std::nullopt;
  return name;
}

Task<void> route(Server& server, ByteStream transport, RequestHead head,
                 asio::ip::address visitor) {
  const auto& request = head.request;
  if (auto name = tunnelName(server, request[http::field::host])) {
    co_await serveVisitor(server, std::move(transport), std::move(head), std::move(*name), visitor);
    co_return;
  }
  std::string_view target = request.target();
  std::string_view path = target.substr(0, target.find('?'));
  if (path == "/healthz") {
    // For a load balancer: whether this server may serve tunnels now.
    bool held = server.holdsLease();
    co_await answerAndClose(transport, held ? 200 : 503, held ? "ok\n" : "no lease\n");
    co_return;
  }
  if (path == kAnnouncePath) {
    co_await serveAnnounce(server, std::move(transport), std::move(head), visitor);
    co_return;
  }
  bool control = path == kControlPath;
  bool data = !streamIdOf(path).empty();
  bool account = path == "/api/me";
  bool tunnels = path == "/api/tunnels";
  std::string_view policyOf = policyPathName(path);
  if (!control && !data && !account && !tunnels && policyOf.empty()) {
    co_await answerAndClose(transport, 404, "not found\n");
    co_return;
  }
  auto owner = server.tokens.authorize(request[http::field::authorization]);
  if (!owner) {
    logLine("refused " + std::string(path.substr(0, data ? kDataPathPrefix.size() : path.size())) +
            ": missing or unknown access token");
    ++server.totals.refused["unknown_token"];
    Headers challenge{{"WWW-Authenticate", "Bearer"}};
    co_await answerAndClose(transport, 401, "missing or unknown access token\n",
                            std::move(challenge));
    co_return;
  }
  if (!policyOf.empty()) {
    std::string name(policyOf);  // a view into the head, which moves on
    co_await serveNamePolicy(server, std::move(transport), std::move(head), std::move(*owner),
                             std::move(name));
    co_return;
  }
  if (account || tunnels) {
    co_await serveAccount(server, std::move(transport), std::move(head), std::move(*owner));
    co_return;
  }
  if (!boost::beast::websocket::is_upgrade(request)) {
    Headers upgrade{{"Upgrade", "websocket"}};
    co_await answerAndClose(transport, 426, "a WebSocket upgrade is expected here\n",
                            std::move(upgrade));
    co_return;
  }
  if (control) {
    co_await serveControl(server, std::move(transport), std::move(head), std::move(*owner));
  } else {
    std::string id(streamIdOf(path));
    co_await serveData(server, std::move(transport), std::move(head), std::move(*owner),
                       std::move(id));
  }
}

// Reads a request head within the head limit and routes it. `start` holds what was read of it
// already (the rest of a kept-alive connection whose request belongs elsewhere); a fresh
// connection reads the PROXY header first when its peer sends one, then shakes hands.
// `visitor`: the peer's address, or the one its PROXY header gave.
Task<void> serveRequest(Server* server, ByteStream transport, std::string start, bool fresh,
                        asio::ip::address visitor) {
  Result<RequestHead> head = fail("no request head read");
  {
    // A visitor that sends nothing, or too slowly, is closed after the limit.
    Deadline limit(server->executor, server->options.headTimeout,
                   [&transport] { transport.close(); });
    auto stop = server->intake.onCancel([&transport] { transport.close(); });
    if (server->intake.cancelled()) transport.close();
    if (fresh && inAnyRange(server->options.proxyProtocolFrom, visitor)) {
      ProxyRead proxy = co_await readProxyHeader(transport.socket());
      if (!proxy.whole) {
        if (proxy.bad) ++server->totals.refused["bad_proxy_header"];
        transport.close();
        co_return;
      }
      if (proxy.source) visitor = proxy.source->address();
    }
    if (fresh) {
      // Awaited apart from the condition: see docs/gcc12-coroutine-temporaries.md.
      ErrorCode handshakeError = co_await transport.handshake();
      if (handshakeError) {
        transport.close();
        co_return;
      }
    }
    head = co_await readRequestHead(transport, std::move(start));
  }
  if (!head) {
    co_await answerRefusal(transport, head.error());
    co_return;
  }
  // A head that two readers could take for different requests is not guessed at.
  if (auto fault = headFault(std::string_view(head->bytes).substr(0, head->length))) {
    std::string text = "bad request: " + std::string(*fault) + "\n";
    co_await answerAndClose(transport, 400, text);
    co_return;
  }
  co_await route(*server, std::move(transport), std::move(*head), visitor);
}

Task<void> serveConnection(Server* server, tcp::socket socket) {
  ErrorCode ignored;
  socket.set_option(tcp::no_delay(true), ignored);
  socket.set_option(asio::socket_base::keep_alive(true), ignored);
  tcp::endpoint peer = socket.remote_endpoint(ignored);
  ByteStream transport = server->tls ? ByteStream::tlsServer(std::move(socket), *server->tls)
                                     : ByteStream(std::move(socket));
  co_await serveRequest(server, std::move(transport), {}, true, peer.address());
}

}  // namespace

Task<void> acceptConnections(Server& server, std::shared_ptr<tcp::acceptor> acceptor) {
  std::function<void(tcp::socket)> onAccept = [&server](tcp::socket socket) {
    spawn(server.executor, serveConnection(&server, std::move(socket)));
  };
  AcceptOptions options{.everyFailurePasses = true};  // the port is kept whatever happens
  co_await acceptLoop(*acceptor, server.intake, onAccept, options);
}

void routeNextRequest(Server& server, ByteStream transport, std::string start,
                      asio::ip::address visitor) {
  // The head is read and routed on the loop that owns the routes; a TLS connection never left it.
  if (!transport.isTls()) transport = moveTransport(std::move(transport), server.executor);
  spawn(server.executor,
        serveRequest(&server, std::move(transport), std::move(start), false, visitor));
}

}  // namespace vexlin::server
