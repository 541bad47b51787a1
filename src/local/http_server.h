#pragma once

// The loopback HTTP/1.1 server that the directory share and the demo app run on: one task per
// connection on the program's event loop, keep-alive, a read-header limit and no other time
// limit, responses streamed piece by piece (file reads and sendfile on the worker pool, never on
// the loop), and a close that cuts every connection off at once: each connection's scope is a
// child of the server's.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>

#include "base/asio.h"
#include "base/error.h"
#include "base/scope.h"
#include "local/exchange.h"

namespace vexlin {

// Answers one request. Runs on the event loop; the request's body holds at most the server's
// body limit of bytes.
using HttpHandler = std::function<HttpResponse(const HttpRequest&)>;

struct HttpServerOptions {
  // Bytes of a request body read for the handler; the rest is discarded by the server.
  std::size_t bodyLimit = 0;
  // A request header must be complete this long after the connection opens (for later requests
  // on a kept-alive connection: after their first byte arrives), or the connection is closed.
  std::chrono::steady_clock::duration readHeaderTimeout = std::chrono::seconds(10);
  // The handler reads the file system (or blocks otherwise): it runs on the worker pool, so that
  // a slow disk never holds up the loop and the tunnels on it.
  bool handlerBlocks = false;
  // With handlerBlocks: tried first, on the loop, before the handler goes to a worker. It answers
  // only where it needs no call that waits (and then with no file in the response), else it
  // gives nothing.
  std::function<std::optional<HttpResponse>(const HttpRequest&)> answerWithoutWaiting;
};

// Largest request header (request line and fields) accepted; a larger one is answered 431. Every
// field costs more in memory than on the wire, and a Range field's ranges each become a part of
// the answer, so the limit is what keeps one request's memory small.
inline constexpr std::size_t kMaxRequestHeaderBytes = 64 * 1024;

// Opens a TCP listener on host:port (host an IP address). The failure text names the address
// and the system's reason, e.g. "listen tcp 127.0.0.1:3000: bind: Address already in use".
Result<asio::ip::tcp::acceptor> listenTcp(asio::any_io_executor executor, std::string_view host,
                                          std::int64_t port);

class HttpServer {
 public:
  explicit HttpServer(HttpHandler handler, HttpServerOptions options = {});
  // Closes the server.
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // Accepts and serves connections on listener until the server is closed or the scope is
  // cancelled (no error), or accepting fails (that error).
  Task<Status> serve(Scope scope, asio::ip::tcp::acceptor listener);

  // Stops accepting, closes the listener and every open connection at once; requests in
  // progress are cut off. Safe at any time and any number of times.
  void close();

  // Connections open right now.
  std::size_t openConnections() const;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace vexlin
