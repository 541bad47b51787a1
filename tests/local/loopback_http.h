#pragma once

// Drives the loopback HTTP server from a test: the server runs on an event loop of its own
// thread, and the test talks to it over real loopback sockets with plain blocking calls, reading
// answers with an HTTP parser that is not the server's own code.

#include <gtest/gtest.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <future>
#include <memory>
#include <string>
#include <thread>

#include "base/asio.h"
#include "base/scope.h"
#include "local/http_server.h"

namespace vexlin::test {

namespace http = boost::beast::http;
using Response = http::response<http::string_body>;

inline Task<void> runServer(HttpServer* server, Scope scope, asio::ip::tcp::acceptor listener,
                            std::promise<Status>* done) {
  done->set_value(co_await server->serve(std::move(scope), std::move(listener)));
}

// A server on 127.0.0.1 and a port chosen by the system, serving until stop() or destruction.
class LoopbackServer {
 public:
  LoopbackServer(HttpHandler handler, HttpServerOptions options = {})
      : server_(std::move(handler), options) {
    auto listener = listenTcp(io_.get_executor(), "127.0.0.1", 0);
    EXPECT_TRUE(listener.has_value());
    port_ = listener->local_endpoint().port();
    spawn(io_.get_executor(), runServer(&server_, scope_, std::move(*listener), &done_));
    thread_ = std::thread([this] { io_.run(); });
  }
  ~LoopbackServer() { stop(); }

  std::uint16_t port() const { return port_; }

  // Cancels the server's scope, as Ctrl+C does, and returns what serve() returned.
  Status stop() {
    if (!thread_.joinable()) return result_;
    asio::post(io_, [scope = scope_] { scope.cancel(); });
    result_ = done_.get_future().get();
    thread_.join();
    return result_;
  }

  // Runs fn on the server's loop and waits for its result.
  template <class Fn>
  auto onLoop(Fn fn) {
    std::packaged_task<decltype(fn())()> task(std::move(fn));
    auto future = task.get_future();
    asio::post(io_, [&task] { task(); });
    return future.get();
  }

 private:
  asio::io_context io_;
  HttpServer server_;
  Scope scope_;
  std::uint16_t port_ = 0;
  std::promise<Status> done_;
  Status result_;
  std::thread thread_;

 public:
  HttpServer& server() { return server_; }
};

// One client connection with blocking calls.
class Client {
 public:
  explicit Client(std::uint16_t port) : socket_(io_) {
    socket_.connect({asio::ip::make_address("127.0.0.1"), port});
  }

  void send(std::string_view bytes) { asio::write(socket_, asio::buffer(bytes)); }

  // Reads one answer; for a HEAD request the parser is told that no body follows.
  Response read(bool head = false) {
    http::response_parser<http::string_body> parser;
    parser.skip(head);
    parser.body_limit(boost::none);
    http::read(socket_, buffer_, parser);
    return parser.release();
  }

  Response roundTrip(std::string_view request, bool head = false) {
    send(request);
    return read(head);
  }

  // Everything until the server closes the connection (bytes already buffered included).
  std::string readToEnd() {
    std::string all(static_cast<const char*>(buffer_.data().data()), buffer_.size());
    buffer_.consume(buffer_.size());
    char chunk[16384];
    for (;;) {
      boost::system::error_code ec;
      std::size_t n = socket_.read_some(asio::buffer(chunk), ec);
      all.append(chunk, n);
      if (ec) break;
    }
    return all;
  }

  asio::ip::tcp::socket& socket() { return socket_; }

 private:
  asio::io_context io_;
  asio::ip::tcp::socket socket_;
  boost::beast::flat_buffer buffer_;
};

inline std::string header(const Response& response, std::string_view name) {
  auto it = response.find(name);
  return it == response.end() ? std::string("<none>") : std::string(it->value());
}

}  // namespace vexlin::test
