/*
 * Runs the server binary as a child process and talks to it over loopback with blocking sockets,
 * so a test can play both tunnel client and visitor from one thread. A ServerProcess is usable
 * once start() has read the listening port from the child's output; stop() then occupies that port
 * and the noted tunnel ports until restart(). On the client side, openTunnel exchanges an open
 * request for "ready" on /_control, nextStream reads announcements from that same connection, and
 * an announced id is joined through a second WebSocket under /_data/.
 */
#include "server_harness.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>

#include <algorithm>
#include <boost/asio/connect.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/field.hpp>
#include <boost/json/parse.hpp>
#include <iostream>

#include "base/base64.h"

namespace vexlin::test {

namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace http = beast::http;

ServerProcess::ServerProcess(std::vector<std::string> extraArgs, std::string limits)
    : extraArgs_(std::move(extraArgs)), limits_(std::move(limits)) {
  // The file has to exist before start(), which passes its path to the server. A line holds the
  // token, a space and the account.
  writeFile(dir_ / "tokens", std::string("# accounts of the test\n") + kTokenA +
                                 " a@example.com\n" + kTokenB + " b@example.com\n");
  start(0);
}

void ServerProcess::start(std::uint16_t listenPort) {
  std::vector<std::string> args = {"--listen",    "127.0.0.1:" + std::to_string(listenPort),
                                   "--tokens",    dir_ / "tokens",
                                   "--state",     statePath(),
                                   "--tcp-ports", "0",
                                   "--udp-ports", "0"};
  // Several loops unless a test says otherwise, whatever the machine's cores: streams then move
  // to loops of their own, as they do on a server with several cores.
  if (std::find(extraArgs_.begin(), extraArgs_.end(), "--threads") == extraArgs_.end())
    args.insert(args.end(), {"--threads", "4"});
  // Appended last, so an option given again here, such as --listen, follows the harness's own on
  // the command line.
  args.insert(args.end(), extraArgs_.begin(), extraArgs_.end());
  SubprocessOptions options;
  // Values from the test runner's own environment must not reach the server; the limits are put
  // back only when the test gave some.
  options.unsetEnv = {"VEXLIN_SERVER_TOKENS", "VEXLIN_SERVER_TEST_LIMITS"};
  if (!limits_.empty()) options.setEnv["VEXLIN_SERVER_TEST_LIMITS"] = limits_;
  process_ = std::make_unique<Subprocess>(VEXLIN_SERVER_BINARY, args, options);
  // A failed ASSERT_TRUE leaves only start(). The constructor or restart() goes on with port_
  // unchanged, which is 0 on a first start.
  ASSERT_TRUE(process_->waitFor("Listening on ", Stream::Out)) << process_->err();
  // The line may arrive in pieces: parsed before its line feed, a port 43127 could be read as 43.
  ASSERT_TRUE(process_->waitFor("\n", Stream::Out));
  // Any loopback address (--listen among the extra arguments): the port follows its last colon.
  const std::string& out = process_->out();
  // From "Listening on " forward to the line feed, then back to the last colon. "Listening on
  // [::1]:43127" gives 43127, the colons inside the address being passed over, and stoi stops at
  // the line feed.
  std::size_t colon = out.rfind(':', out.find('\n', out.find("Listening on ")));
  port_ = static_cast<std::uint16_t>(std::stoi(out.substr(colon + 1)));
}

std::string ServerProcess::url() const {
  bool tls = std::find(extraArgs_.begin(), extraArgs_.end(), "--tls-cert") != extraArgs_.end() ||
             std::find(extraArgs_.begin(), extraArgs_.end(), "--tls-dir") != extraArgs_.end();
  return std::string(tls ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_);
}

void ServerProcess::restart() {
  heldUdp_.clear();
  start(port_);
}

void ServerProcess::holdAcrossRestart(const std::string& tunnelUrl) {
  // The list is never cleared, so a url noted once is held again at each later stop().
  toHold_.push_back(tunnelUrl);
}

int ServerProcess::stop(int signal) {
  this->signal(signal);
  // The server has its ports until it exits, so they can be taken only after this wait.
  int status = process_->wait();
  // Ports held since an earlier stop() are released first, as the next line takes port_ again.
  heldTcp_.clear();
  heldTcp_.push_back(std::make_unique<HeldTcpPort>(port_));
  for (const std::string& url : toHold_) {
    std::uint16_t port = portOf(url);
    if (url.rfind("udp://", 0) == 0)
      heldUdp_.push_back(std::make_unique<HeldUdpPort>(port));
    else
      heldTcp_.push_back(std::make_unique<HeldTcpPort>(port));
  }
  return status;
}

void ServerProcess::signal(int signal) { ::kill(process_->pid(), signal); }

LocalService::LocalService(std::function<void(tcp::socket&)> serve)
    : acceptor_(io_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)),
      serve_(std::move(serve)) {
  // Started last, when the members the thread uses exist. The acceptor is already listening, so
  // port() is valid and a client may connect before the first accept.
  thread_ = std::thread([this] {
    for (;;) {
      boost::system::error_code ec;
      tcp::socket socket(io_);
      acceptor_.accept(socket, ec);
      if (ec) return;
      // The socket closes at the end of this loop body unless serve_ moved it out, so serve_
      // finishes its exchange before returning. While it blocks, later connections wait, and so
      // does the destructor.
      serve_(socket);
    }
  });
}

LocalService::~LocalService() {
  // A blocking accept wakes for a shutdown, not for a close from another thread.
  ::shutdown(acceptor_.native_handle(), SHUT_RDWR);
  // The thread uses acceptor_ and serve_, so it must be over before the members are destroyed.
  thread_.join();
}

tcp::endpoint loopback(std::uint16_t port) {
  return tcp::endpoint(asio::ip::make_address("127.0.0.1"), port);
}

tcp::socket visitorFrom(asio::io_context& io, const char* from, std::uint16_t port) {
  // Bound before connecting, so the server sees `from` as the visitor's address; port 0 lets the
  // system pick the source port.
  tcp::socket socket(io, tcp::endpoint(asio::ip::make_address(from), 0));
  socket.connect(loopback(port));
  return socket;
}

bool closedByPeer(const boost::system::error_code& ec) {
  return ec == asio::error::eof || ec == asio::error::connection_reset;
}

std::uint16_t portOf(const std::string& url) {
  return static_cast<std::uint16_t>(std::stoi(url.substr(url.rfind(':') + 1)));
}

GiveUpAfter::GiveUpAfter(int fd, std::chrono::seconds limit)
    : thread_([this, fd, limit] {
        std::unique_lock lock(mutex_);
        // The predicate covers spurious wakeups and a destructor that ran before this wait began.
        // It is false only when the limit passed first; the descriptor is then shut down but stays
        // open, since its socket owns it.
        if (!done_.wait_for(lock, limit, [this] { return over_; })) ::shutdown(fd, SHUT_RDWR);
      }) {}

GiveUpAfter::~GiveUpAfter() {
  {
    // Set under the lock, so the change cannot fall between the thread's check of over_ and its
    // going to sleep, where the notification would be lost.
    std::lock_guard lock(mutex_);
    over_ = true;
  }
  done_.notify_one();
  thread_.join();
}

std::string httpExchange(std::uint16_t port, const std::string& request) {
  asio::io_context io;
  tcp::socket socket(io);
  socket.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
  // Declared after the socket and so destroyed before it: the descriptor is not closed, and its
  // number not reused, while the thread may still shut it down.
  GiveUpAfter giveUp(socket.native_handle(), std::chrono::seconds(10));
  asio::write(socket, asio::buffer(request));
  std::string answer;
  boost::system::error_code ec;
  // The read ends with an error by design, normally eof. The error is dropped, so a timeout
  // returns whatever arrived, perhaps nothing, which statusOf turns into 0.
  asio::read(socket, asio::dynamic_buffer(answer), ec);
  return answer;
}

std::string httpsExchange(std::uint16_t port, const std::string& request) {
  asio::io_context io;
  asio::ssl::context context(asio::ssl::context::tls_client);
  context.set_verify_mode(asio::ssl::verify_none);
  asio::ssl::stream<tcp::socket> stream(io, context);
  stream.next_layer().connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
  boost::system::error_code ec;
  stream.handshake(asio::ssl::stream_base::client, ec);
  // The failure comes back in place of an answer; statusOf gives 0 for such text.
  if (ec) return "handshake: " + ec.message();
  asio::write(stream, asio::buffer(request));
  std::string answer;
  asio::read(stream, asio::dynamic_buffer(answer), ec);
  return answer;
}

std::string asRouted(const std::string& request) {
  std::size_t end = request.find("\r\n\r\n");
  // 8 is the length of "\r\nHost: ". The request must contain a Host header spelled just so, and a
  // blank line.
  std::size_t at = request.find("\r\nHost: ") + 8;
  std::string host = request.substr(at, request.find("\r\n", at) - at);
  // A colon may not stand in an unquoted Forwarded value, so h1.localhost:7080 gets quotes and
  // h1.localhost does not.
  std::string value = host.find(':') == std::string::npos ? host : "\"" + host + "\"";
  // end + 2 keeps the line break of the last header; the second half starts with the break that
  // closes the head, then any body.
  return request.substr(0, end + 2) +
         "X-Forwarded-For: 127.0.0.1\r\nX-Forwarded-Proto: http\r\nX-Forwarded-Host: " + host +
         "\r\nForwarded: for=127.0.0.1;proto=http;host=" + value + "\r\n" + request.substr(end + 2);
}

int statusOf(const std::string& answer) {
  // 12 is the nine characters of "HTTP/1.1 " plus three digits, so substr(9, 3) of "HTTP/1.1 200
  // OK" is "200".
  if (answer.rfind("HTTP/1.1 ", 0) != 0 || answer.size() < 12) return 0;
  return std::stoi(answer.substr(9, 3));
}

OpenStream openTcpStream(asio::io_context& io, std::uint16_t port, const std::string& token,
                         const std::string& name) {
  OpenStream s;
  s.tunnel = openTunnel(io, port, token, "tcp", name);
  s.visitor = std::make_unique<tcp::socket>(io);
  s.visitor->connect(loopback(portOf(s.tunnel.url)));
  // The visitor's connection alone brings the announcement; it has written nothing yet.
  auto [id, preface] = s.tunnel.nextStream();
  s.data = openWebSocket(io, port, "/_data/" + id, token).ws;
  if (s.data) s.data->binary(true);
  return s;
}

std::unique_ptr<WsClient> joinStreamStartingWith(asio::io_context& io, std::uint16_t port,
                                                 const std::string& token, Tunnel& tunnel,
                                                 const std::string& prefix, int& skipped) {
  for (;;) {
    auto [id, preface] = tunnel.nextStream();
    // nextStream has already recorded the test failure when the id is empty.
    if (id.empty()) return nullptr;
    if (!preface.starts_with(prefix)) {
      // Added to the caller's value without a reset. A skipped stream is not joined, and its
      // announcement is gone for later readers.
      ++skipped;
      continue;
    }
    auto data = openWebSocket(io, port, "/_data/" + id, token).ws;
    if (data) data->binary(true);
    return data;
  }
}

std::string bodyOf(const std::string& answer) {
  std::size_t end = answer.find("\r\n\r\n");
  return end == std::string::npos ? "" : answer.substr(end + 4);
}

WsOpen openWebSocket(asio::io_context& io, std::uint16_t port, const std::string& path,
                     const std::string& token, const std::string& host) {
  auto ws = std::make_unique<WsClient>(io);
  ws->next_layer().connect(tcp::endpoint(asio::ip::make_address(host), port));
  ws->set_option(websocket::stream_base::decorator([token](websocket::request_type& request) {
    // An empty token sends no Authorization header at all.
    if (!token.empty()) request.set(http::field::authorization, "Bearer " + token);
  }));
  websocket::response_type response;
  boost::system::error_code ec;
  ws->handshake(response, host + ":" + std::to_string(port), path, ec);
  // A declined upgrade is an error to handshake(), yet `response` holds the server's answer, such
  // as 401 for an unknown token.
  if (ec) return {nullptr, static_cast<int>(response.result_int())};
  return {std::move(ws), 101};
}

std::optional<std::string> readMessage(WsClient& ws) {
  beast::flat_buffer buffer;
  boost::system::error_code ec;
  // Reads one whole message, however it was framed. Beast answers pings and close frames inside
  // this call, so a connection nobody reads stays silent.
  ws.read(buffer, ec);
  if (ec) return std::nullopt;
  return beast::buffers_to_string(buffer.data());
}

boost::json::value parseJson(const std::string& text) {
  boost::system::error_code ec;
  auto value = boost::json::parse(text, ec);
  EXPECT_FALSE(ec) << text;
  return value;
}

std::pair<std::string, std::string> Tunnel::nextStream() {
  auto message = readMessage(*control);
  if (!message) {
    ADD_FAILURE() << "control connection ended";
    return {};
  }
  auto value = parseJson(*message);
  const auto& object = value.as_object();
  EXPECT_EQ("stream", object.at("op").as_string());
  std::string preface;
  if (auto p = object.if_contains("preface")) {
    // The preface is raw bytes, which JSON text cannot carry as they are: "R0VU" decodes to "GET".
    // A missing preface is returned as empty.
    auto decoded = base64Decode(std::string(p->as_string()));
    EXPECT_TRUE(decoded) << *message;
    preface = decoded.value_or("");
  }
  return {std::string(object.at("id").as_string()), preface};
}

std::string openRequest(const std::string& type, const std::string& name,
                        const std::string& endpointJson) {
  // Nothing is escaped here. endpointJson is pasted as JSON and brings its own quotes, so a test
  // controls its exact escaping.
  return R"({"endpoint":)" + endpointJson + R"(,"name":")" + name + R"(","op":"open","type":")" +
         type + "\"}\n";
}

Tunnel openTunnel(asio::io_context& io, std::uint16_t port, const std::string& token,
                  const std::string& type, const std::string& name,
                  const std::string& endpointJson) {
  Tunnel tunnel;
  auto opened = openWebSocket(io, port, "/_control", token);
  if (!opened.ws) {
    ADD_FAILURE() << "control upgrade refused with " << opened.status;
    return tunnel;
  }
  tunnel.control = std::move(opened.ws);
  tunnel.control->text(true);
  tunnel.control->write(asio::buffer(openRequest(type, name, endpointJson)));
  auto ready = readMessage(*tunnel.control);
  // A refused upgrade leaves `control` unset, but a refused open request leaves it set with an
  // empty url.
  if (!ready) {
    ADD_FAILURE() << "no ready: " << tunnel.control->reason().code << " "
                  << tunnel.control->reason().reason;
    return tunnel;
  }
  auto value = parseJson(*ready);
  EXPECT_EQ("ready", value.as_object().at("op").as_string()) << *ready;
  tunnel.url = value.as_object().at("url").as_string();
  return tunnel;
}

std::string openWith(asio::io_context& io, std::uint16_t port, const std::string& token,
                     const std::string& request) {
  auto opened = openWebSocket(io, port, "/_control", token);
  if (!opened.ws) return "refused " + std::to_string(opened.status);
  opened.ws->text(true);
  opened.ws->write(asio::buffer(request));
  if (auto message = readMessage(*opened.ws)) return *message;
  return "close " + std::to_string(opened.ws->reason().code) + ": " +
         std::string(opened.ws->reason().reason.c_str());
}

void showOutputs(ServerProcess& server, const std::vector<Subprocess*>& clients) {
  for (Subprocess* client : clients) {
    if (!client) continue;
    // Clients stop before the server, so its log can still show them leaving; each wait() comes
    // before the output is printed.
    client->interrupt();
    client->wait();
    std::cerr << "client's output:\n" << client->out() << client->err();
  }
  server.process().interrupt();
  server.process().wait();
  std::cerr << "server's log:\n" << server.process().err();
}

void showOutputs(ServerProcess& server, const std::vector<std::unique_ptr<Subprocess>>& clients) {
  std::vector<Subprocess*> plain;
  for (const auto& client : clients) plain.push_back(client.get());
  showOutputs(server, plain);
}

}  // namespace vexlin::test
