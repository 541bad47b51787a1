#include "local/http_server.h"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <ctime>
#include <map>
#include <string>
#include <vector>

#include <boost/asio/ip/address.hpp>
#include <boost/asio/socket_base.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/status.hpp>

#include "base/text.h"
#include "local/sniff.h"
#include "net/keep_alive.h"

namespace vexlin {
namespace {

namespace beast = boost::beast;
namespace http = boost::beast::http;
using asio::ip::tcp;
using boost::system::error_code;

// File bodies go out in pieces of this size: the memory a response needs, however large the file.
constexpr std::size_t kFileChunk = 64 * 1024;
// Largest read buffer of a connection. The parser waits for a whole chunk line, or a whole
// trailer, before it hands anything on; without this bound a line that never ends would be
// buffered for as long as the client sends it. Twice the header limit, so that a header too
// large is still told apart from a full buffer.
constexpr std::size_t kReadBufferLimit = 2 * kMaxRequestHeaderBytes;
// A kept-alive connection's read buffer is given back beyond this size between requests.
constexpr std::size_t kIdleBufferLimit = 64 * 1024;
// A body the handler did not take is read and dropped up to this size, so that the connection can
// stay open; beyond it the connection is closed after the answer.
constexpr std::size_t kDiscardLimit = 256 * 1024;
// After an answer that ends the connection, what the client still sends is read and dropped up to
// this size, so that closing does not reset the connection before the client has read the answer.
constexpr std::size_t kLingerLimit = 4 * 1024 * 1024;

bool isHex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// True when every "%" of s starts a two-digit hexadecimal escape.
bool validEscapes(std::string_view s) {
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') continue;
    if (i + 2 >= s.size()) return false;
    if (!isHex(s[i + 1]) || !isHex(s[i + 2])) return false;
    i += 2;
  }
  return true;
}

// The request targets the server hands to handlers: a path (origin form) or an absolute URL,
// with valid percent escapes in the path. Anything else is a malformed request.
bool acceptableTarget(std::string_view target) {
  std::string_view path;
  if (target.starts_with('/')) {
    path = target.substr(0, target.find('?'));
  } else {
    auto colon = target.find("://");
    if (colon == std::string_view::npos || colon == 0) return false;
    for (std::size_t i = 0; i < colon; ++i) {
      char c = target[i];
      bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
      bool other = (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
      if (!letter && (i == 0 || !other)) return false;
    }
    path = target.substr(colon + 3);
    path = path.substr(0, path.find('?'));
  }
  return validEscapes(path);
}

// IMF-fixdate, the form of the Date header.
std::string httpDate(std::time_t t) {
  static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  std::tm tm{};
  gmtime_r(&t, &tm);
  char text[40];
  std::snprintf(text, sizeof text, "%s, %02d %s %04d %02d:%02d:%02d GMT", kDays[tm.tm_wday],
                tm.tm_mday, kMonths[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min,
                tm.tm_sec);
  return text;
}

// True when the request line in buffer ends in a version of the form HTTP/digit.digit: the
// version is then only one the server does not speak.
bool wellFormedVersion(const beast::flat_buffer& buffer) {
  std::string_view data(static_cast<const char*>(buffer.data().data()), buffer.size());
  auto end = data.find("\r\n");
  if (end == std::string_view::npos || end < 8) return false;
  if (std::count(data.begin(), data.begin() + end, ' ') != 2) return false;
  auto version = data.substr(end - 8, 8);
  auto digit = [](char c) { return c >= '0' && c <= '9'; };
  return version.starts_with("HTTP/") && digit(version[5]) && version[6] == '.' &&
         digit(version[7]);
}

bool bodyAllowed(unsigned status) {
  return !(status < 200 || status == 204 || status == 304);
}

std::string statusLine(unsigned version, unsigned status) {
  std::string line = version == 10 ? "HTTP/1.0 " : "HTTP/1.1 ";
  line += std::to_string(status);
  line += ' ';
  auto reason = http::obsolete_reason(static_cast<http::status>(status));
  if (reason == "<unknown-status>") {
    line += "status code ";
    line += std::to_string(status);
  } else {
    line.append(reason.data(), reason.size());
  }
  line += "\r\n";
  return line;
}

// The answer to a request the server refuses before any handler sees it; the connection ends.
std::string refusal(unsigned status) {
  std::string text = std::to_string(status) + " ";
  auto reason = http::obsolete_reason(static_cast<http::status>(status));
  text.append(reason.data(), reason.size());
  return "HTTP/1.1 " + text +
         "\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: " +
         std::to_string(text.size()) + "\r\nConnection: close\r\n\r\n" + text;
}

}  // namespace

struct HttpServer::State {
  HttpHandler handler;
  HttpServerOptions options;
  bool closed = false;
  tcp::acceptor* acceptor = nullptr;
  std::uint64_t nextId = 1;
  std::map<std::uint64_t, tcp::socket*> connections;

  void close() {
    closed = true;
    error_code ignored;
    if (acceptor) acceptor->close(ignored);
    // Closing makes every pending read and write of the connections fail at once; their tasks
    // then end and unregister themselves.
    for (auto& [id, socket] : connections) socket->close(ignored);
  }
};

namespace {

using State = HttpServer::State;

// Arms the read-header limit: closes the socket unless disarmed in time.
struct HeaderWatch {
  bool armed = false;
  tcp::socket* socket = nullptr;
};

class Connection {
 public:
  Connection(std::shared_ptr<State> state, tcp::socket& socket)
      : state_(std::move(state)),
        socket_(socket),
        timer_(socket.get_executor()),
        watch_(std::make_shared<HeaderWatch>()),
        buffer_(kReadBufferLimit) {
    watch_->socket = &socket_;
  }
  ~Connection() { watch_->socket = nullptr; }

  Task<void> serve();

 private:
  void armHeaderLimit() {
    watch_->armed = true;
    timer_.expires_after(state_->options.readHeaderTimeout);
    timer_.async_wait([watch = watch_](error_code ec) {
      if (ec || !watch->armed || !watch->socket) return;
      error_code ignored;
      watch->socket->close(ignored);
    });
  }
  void disarmHeaderLimit() {
    watch_->armed = false;
    timer_.cancel();
  }

  Task<bool> write(std::string_view bytes) {
    auto [ec, n] = co_await asio::async_write(socket_, asio::buffer(bytes), kAwait);
    co_return !ec;
  }

  // Ends the connection after a final answer: no more sending, and what the client still sends
  // is read and dropped until it closes its side.
  Task<void> linger() {
    error_code ignored;
    socket_.shutdown(tcp::socket::shutdown_send, ignored);
    std::array<char, 16384> sink;
    std::size_t total = 0;
    while (total < kLingerLimit) {
      auto [ec, n] = co_await socket_.async_read_some(asio::buffer(sink), kAwait);
      if (ec) break;
      total += n;
    }
  }

  // Reads up to limit bytes of the body into out (nullptr: drop them). False on a read failure.
  Task<bool> readBody(http::request_parser<http::buffer_body>& parser, std::string* out,
                      std::size_t limit) {
    std::array<char, 16384> chunk;
    std::size_t taken = 0;
    while (!parser.is_done() && taken < limit) {
      std::size_t want = std::min(chunk.size(), limit - taken);
      auto& body = parser.get().body();
      body.data = chunk.data();
      body.size = want;
      body.more = true;
      auto [ec, n] = co_await http::async_read(socket_, buffer_, parser, kAwait);
      std::size_t got = want - parser.get().body().size;
      if (out) out->append(chunk.data(), got);
      taken += got;
      if (ec && ec != http::error::need_buffer) co_return false;
    }
    co_return true;
  }

  Task<bool> sendResponse(const HttpResponse& response, unsigned version, bool head,
                          bool keepAlive);

  std::shared_ptr<State> state_;
  tcp::socket& socket_;
  asio::steady_timer timer_;
  std::shared_ptr<HeaderWatch> watch_;
  beast::flat_buffer buffer_;
};

Task<void> Connection::serve() {
  std::string remote;
  {
    error_code ec;
    auto endpoint = socket_.remote_endpoint(ec);
    if (!ec) remote = endpoint.address().to_string() + ":" + std::to_string(endpoint.port());
  }
  for (bool first = true;; first = false) {
    // A kept-alive connection may wait for its next request as long as it likes; the header
    // limit starts with the request's first byte.
    if (!first && buffer_.size() == 0) {
      auto [ec] = co_await socket_.async_wait(tcp::socket::wait_read, kAwait);
      if (ec || state_->closed) co_return;
    }
    http::request_parser<http::buffer_body> parser;
    parser.header_limit(static_cast<std::uint32_t>(kMaxRequestHeaderBytes));
    parser.body_limit(boost::none);

    armHeaderLimit();
    auto [readError, headerBytes] = co_await http::async_read_header(socket_, buffer_, parser,
                                                                     kAwait);
    disarmHeaderLimit();
    if (state_->closed) co_return;
    if (readError) {
      if (readError.category() != http::make_error_code(http::error::bad_method).category() ||
          readError == http::error::end_of_stream || readError == http::error::partial_message) {
        co_return;  // the connection ended or broke, or the header limit closed it
      }
      unsigned status = readError == http::error::header_limit ? 431
                        : readError == http::error::bad_version && wellFormedVersion(buffer_)
                            ? 505
                            : 400;
      // Built before the co_await: g++ 12 may destroy a temporary of an awaited call twice.
      std::string answer = refusal(status);
      if (co_await write(answer)) co_await linger();
      co_return;
    }

    auto& message = parser.get();
    unsigned version = message.version();
    if (version != 10 && version != 11) {
      std::string answer = refusal(505);
      if (co_await write(answer)) co_await linger();
      co_return;
    }
    HttpRequest request;
    request.method = std::string(message.method_string());
    request.target = std::string(message.target());
    request.remoteAddress = remote;
    for (const auto& field : message) {
      request.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
    }
    bool head = request.method == "HEAD";

    bool asterisk = request.target == "*";
    // "*" asks about the server as a whole, which only OPTIONS can do; it is answered here.
    if (asterisk ? request.method != "OPTIONS" : !acceptableTarget(request.target)) {
      std::string answer = refusal(400);
      if (co_await write(answer)) co_await linger();
      co_return;
    }

    // The body: what the handler may see first, then the rest dropped (within reason), so that
    // the next request on the connection starts where it should.
    bool closeAfter = false;
    bool expectContinue = false;
    if (auto expect = request.header("Expect")) expectContinue = equalsIgnoringCase(*expect,
                                                                                   "100-continue");
    bool continueSent = false;
    if (!parser.is_done() && state_->options.bodyLimit > 0) {
      if (expectContinue && version == 11) {
        if (!co_await write("HTTP/1.1 100 Continue\r\n\r\n")) co_return;
        continueSent = true;
      }
      if (!co_await readBody(parser, &request.body, state_->options.bodyLimit)) closeAfter = true;
      if (state_->closed) co_return;
    }
    if (!parser.is_done() && !closeAfter) {
      if (expectContinue && !continueSent) {
        closeAfter = true;  // the client holds the body back until told to send it
      } else if (!co_await readBody(parser, nullptr, kDiscardLimit) || !parser.is_done()) {
        closeAfter = true;
      }
      if (state_->closed) co_return;
    }

    HttpResponse response;
    if (asterisk) {
      response.setHeader("Content-Length", "0");
    } else {
      response = state_->handler(request);
    }
    if (state_->closed) co_return;

    bool keepAlive = !closeAfter && parser.keep_alive() && !response.stream;
    // The request's fields are of no more use: a client that reads its answer slowly, or never,
    // holds only the answer.
    request = HttpRequest{};
    parser.get().clear();
    if (!co_await sendResponse(response, version, head, keepAlive)) {
      error_code ignored;
      socket_.close(ignored);
      co_return;
    }
    if (!keepAlive) {
      co_await linger();
      co_return;
    }
    // An idle kept-alive connection holds no more than a small buffer, whatever came before.
    if (buffer_.capacity() > kIdleBufferLimit && buffer_.size() < kIdleBufferLimit) {
      buffer_.shrink_to_fit();
    }
  }
}

// The first bytes of a response's body, as many as sniffing looks at.
std::string bodyStart(const HttpResponse& response) {
  std::string start;
  BodyPiece scratch;
  for (std::size_t i = 0; i < response.pieceCount(); ++i) {
    const BodyPiece& piece = response.pieceAt(i, scratch);
    start.append(piece.bytes, 0, kSniffLength - start.size());
    if (start.size() < kSniffLength && piece.fileLength > 0 && response.file) {
      auto want = static_cast<std::size_t>(
          std::min<std::int64_t>(piece.fileLength, kSniffLength - start.size()));
      char bytes[kSniffLength];
      ssize_t n = ::pread(response.file->fd(), bytes, want, piece.fileOffset);
      if (n > 0) start.append(bytes, n);
    }
    if (start.size() >= kSniffLength) break;
  }
  return start;
}

// Writes the status line, the headers (with Date, Content-Length, Connection and a sniffed
// Content-Type added where the handler set none) and the body pieces; a HEAD answer stops after the headers. False when the
// connection broke or the file could not be read, which leaves the answer cut short.
Task<bool> Connection::sendResponse(const HttpResponse& response, unsigned version, bool head,
                                    bool keepAlive) {
  std::string out = statusLine(version, response.status);
  bool hasDate = false;
  bool hasLength = false;
  bool hasType = false;
  for (const auto& [name, value] : response.headers) {
    if (equalsIgnoringCase(name, "Content-Type")) hasType = true;
    if (equalsIgnoringCase(name, "Date")) hasDate = true;
    if (equalsIgnoringCase(name, "Content-Length")) hasLength = true;
    out += name;
    out += ": ";
    out += value;
    out += "\r\n";
  }
  bool withBody = bodyAllowed(response.status);
  std::int64_t length = response.bodyLength();
  if (!hasType && withBody && length > 0) {
    out += "Content-Type: ";
    out += sniffContentType(bodyStart(response));
    out += "\r\n";
  }
  if (!hasDate) {
    out += "Date: ";
    out += httpDate(std::time(nullptr));
    out += "\r\n";
  }
  if (!hasLength && withBody && !response.stream) {
    out += "Content-Length: ";
    out += std::to_string(length);
    out += "\r\n";
  }
  if (!keepAlive) {
    out += "Connection: close\r\n";
  } else if (version == 10) {
    out += "Connection: keep-alive\r\n";
  }
  out += "\r\n";
  if (head || !withBody) co_return co_await write(out);

  std::int64_t largestRange = 0;
  BodyPiece scratch;
  for (std::size_t i = 0; i < response.pieceCount(); ++i) {
    largestRange = std::max(largestRange, response.pieceAt(i, scratch).fileLength);
  }
  std::unique_ptr<char[]> chunk;
  std::size_t chunkSize = 0;
  for (std::size_t i = 0; i < response.pieceCount(); ++i) {
    const BodyPiece& piece = response.pieceAt(i, scratch);
    out += piece.bytes;
    if (piece.fileLength <= 0) continue;
    if (!response.file) co_return false;
    if (!chunk) {
      // Sized to the largest range, so that a small file costs a small buffer.
      chunkSize = static_cast<std::size_t>(std::min<std::int64_t>(largestRange, kFileChunk));
      chunk = std::make_unique<char[]>(chunkSize);
    }
    std::int64_t offset = piece.fileOffset;
    std::int64_t left = piece.fileLength;
    while (left > 0) {
      auto want = static_cast<std::size_t>(std::min<std::int64_t>(left, chunkSize));
      ssize_t n = ::pread(response.file->fd(), chunk.get(), want, offset);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) co_return false;  // the file shrank or broke: the promised length cannot be kept
      std::array<asio::const_buffer, 2> buffers{asio::buffer(out),
                                                asio::buffer(chunk.get(), n)};
      auto [ec, written] = co_await asio::async_write(socket_, buffers, kAwait);
      if (ec) co_return false;
      out.clear();
      offset += n;
      left -= n;
    }
  }
  if (response.stream) {
    if (!out.empty() && !co_await write(out)) co_return false;
    while (auto piece = co_await response.stream->next()) {
      if (!co_await write(*piece)) co_return false;
    }
    co_return true;
  }
  if (out.empty()) co_return true;
  co_return co_await write(out);
}

Task<void> serveConnection(std::shared_ptr<State> state, tcp::socket socket) {
  std::uint64_t id = state->nextId++;
  state->connections.emplace(id, &socket);
  struct Unregister {
    State& state;
    std::uint64_t id;
    ~Unregister() { state.connections.erase(id); }
  } unregister{*state, id};
  if (state->closed) co_return;
  error_code ignored;
  socket.set_option(tcp::no_delay(true), ignored);
  // A visitor that vanished without a word (its reset lost) is found by the probes and its
  // connection closed; there is no idle time limit, so a quiet live visitor stays.
  net::setKeepAlive(socket, net::KeepAlive{});
  Connection connection(state, socket);
  co_await connection.serve();
}

bool temporaryAcceptFailure(const error_code& ec) {
  return ec == asio::error::no_descriptors || ec == asio::error::no_buffer_space ||
         ec == asio::error::no_memory || ec == asio::error::connection_aborted ||
         ec == error_code(ENFILE, boost::system::system_category());
}

}  // namespace

Result<tcp::acceptor> listenTcp(asio::any_io_executor executor, std::string_view host,
                                std::int64_t port) {
  if (port < 0 || port > 65535) {
    return fail("listen tcp: address " + std::to_string(port) + ": invalid port");
  }
  std::string address = std::string(host) + ":" + std::to_string(port);
  error_code ec;
  auto ip = asio::ip::make_address(std::string(host), ec);
  if (ec) return fail("listen tcp " + address + ": " + ec.message());
  tcp::endpoint endpoint(ip, static_cast<std::uint16_t>(port));
  tcp::acceptor acceptor(executor);
  acceptor.open(endpoint.protocol(), ec);
  if (ec) return fail("listen tcp " + address + ": socket: " + ec.message());
  acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  acceptor.bind(endpoint, ec);
  if (ec) return fail("listen tcp " + address + ": bind: " + ec.message());
  acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return fail("listen tcp " + address + ": listen: " + ec.message());
  return acceptor;
}

HttpServer::HttpServer(HttpHandler handler, HttpServerOptions options)
    : state_(std::make_shared<State>()) {
  state_->handler = std::move(handler);
  state_->options = options;
}

HttpServer::~HttpServer() { close(); }

void HttpServer::close() { state_->close(); }

std::size_t HttpServer::openConnections() const { return state_->connections.size(); }

Task<Status> HttpServer::serve(Scope scope, tcp::acceptor listener) {
  std::shared_ptr<State> state = state_;
  if (state->closed) co_return std::nullopt;
  state->acceptor = &listener;
  struct Detach {
    State& state;
    ~Detach() { state.acceptor = nullptr; }
  } detach{*state};
  auto registration = scope.onCancel([state] { state->close(); });
  auto executor = co_await asio::this_coro::executor;
  while (!state->closed) {
    auto [ec, socket] = co_await listener.async_accept(kAwait);
    if (state->closed) break;
    if (ec) {
      // Running out of descriptors or memory passes; keep accepting once it has.
      if (temporaryAcceptFailure(ec)) {
        if (!co_await scope.sleep(std::chrono::milliseconds(50))) break;
        continue;
      }
      co_return Error("accept tcp: " + ec.message());
    }
    spawn(executor, serveConnection(state, std::move(socket)));
  }
  co_return std::nullopt;
}

}  // namespace vexlin
