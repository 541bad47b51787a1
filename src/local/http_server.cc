#include "local/http_server.h"

#include <sys/sendfile.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/socket_base.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <cerrno>
#include <string>
#include <tuple>

#include "base/accept_loop.h"
#include "base/deadline.h"
#include "base/linger.h"
#include "base/listen.h"
#include "base/text.h"
#include "base/worker_pool.h"
#include "local/http_wire.h"
#include "local/paths.h"
#include "local/sniff.h"
#include "net/keep_alive.h"

namespace vexlin {
namespace {

namespace beast = boost::beast;
namespace http = boost::beast::http;
using asio::ip::tcp;
using boost::system::error_code;

// Literal pieces and small file ranges are gathered into writes of about this size: the memory a
// response needs, however large the file. Larger file ranges go out with sendfile.
constexpr std::size_t kFileChunk = 64 * 1024;
// One sendfile call moves at most this much, so that a worker is not held by one large range.
constexpr std::size_t kSendfileStep = 4 * 1024 * 1024;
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

// Reads exactly length bytes of fd at offset onto the end of out; false when the file ends first
// (it shrank) or cannot be read.
bool readRange(int fd, std::int64_t offset, std::int64_t length, std::string& out) {
  requireOffLoop("pread");
  std::size_t at = out.size();
  out.resize(at + static_cast<std::size_t>(length));
  while (length > 0) {
    ssize_t n = ::pread(fd, out.data() + at, static_cast<std::size_t>(length), offset);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    at += static_cast<std::size_t>(n);
    offset += n;
    length -= n;
  }
  return true;
}

// The first bytes of a response's body, as many as sniffing looks at.
std::string bodyStart(const HttpResponse& response) {
  std::string start;
  BodyPiece scratch;
  for (std::size_t i = 0; i < response.pieceCount() && start.size() < kSniffLength; ++i) {
    const BodyPiece& piece = response.pieceAt(i, scratch);
    start.append(piece.bytes, 0, kSniffLength - start.size());
    if (start.size() < kSniffLength && piece.fileLength > 0 && response.file) {
      auto want = std::min<std::int64_t>(piece.fileLength, kSniffLength - start.size());
      std::string bytes;
      readRange(response.file->fd(), piece.fileOffset, want, bytes);
      start += bytes;
    }
  }
  return start;
}

// The next stretch of a body from piece `from` on: literal bytes and small file ranges read into
// `bytes`, up to one large file range left for sendfile.
struct Stretch {
  std::string bytes;
  std::size_t next = 0;
  std::int64_t fileOffset = 0;
  std::int64_t fileLength = 0;  // > 0: a large range to send after bytes
  bool failed = false;          // the file could not be read to the promised length
};

// Reads the file only when the response has one; without, it runs anywhere.
Stretch nextStretch(const HttpResponse& response, std::size_t from) {
  Stretch stretch;
  BodyPiece scratch;
  std::size_t i = from;
  for (; i < response.pieceCount() && stretch.bytes.size() < kFileChunk; ++i) {
    const BodyPiece& piece = response.pieceAt(i, scratch);
    stretch.bytes += piece.bytes;
    if (piece.fileLength <= 0) continue;
    if (!response.file) {
      stretch.failed = true;
      break;
    }
    if (piece.fileLength > static_cast<std::int64_t>(kFileChunk)) {
      stretch.fileOffset = piece.fileOffset;
      stretch.fileLength = piece.fileLength;
      ++i;
      break;
    }
    if (!readRange(response.file->fd(), piece.fileOffset, piece.fileLength, stretch.bytes)) {
      stretch.failed = true;
      break;
    }
  }
  stretch.next = i;
  return stretch;
}

// A response as the loop sends it: shared with the workers that read its file, with the first
// bytes for sniffing and the first stretch of its body read where the file may be read, so that
// a small file costs the loop no extra round to a worker.
struct Prepared {
  std::shared_ptr<const HttpResponse> response;
  std::string sniffStart;
  std::optional<Stretch> first;
};

// Reads the response's file only when it has one; without, it runs anywhere. A file whose
// bytes are all read here (a small one) is closed here too, so that the loop never closes it.
Prepared prepare(HttpResponse response, bool withBody) {
  Prepared prepared;
  if (needsSniffing(response)) prepared.sniffStart = bodyStart(response);
  bool body = withBody && bodyAllowed(response.status) && response.pieceCount() > 0;
  if (body) prepared.first = nextStretch(response, 0);
  bool allRead = !body || (prepared.first->next == response.pieceCount() &&
                           prepared.first->fileLength == 0 && !prepared.first->failed);
  if (allRead) response.file.reset();
  prepared.response = std::make_shared<const HttpResponse>(std::move(response));
  return prepared;
}

}  // namespace

struct HttpServer::State {
  HttpHandler handler;
  HttpServerOptions options;
  Scope scope;  // close() cancels it; every connection's scope is its child
  std::size_t connections = 0;
};

namespace {

using State = HttpServer::State;

// How a request ended for the connection.
enum class Next { kKeepAlive, kClose };

class Connection {
 public:
  Connection(std::shared_ptr<State> state, tcp::socket& socket, Scope scope)
      : state_(std::move(state)),
        socket_(socket),
        scope_(std::move(scope)),
        headerLimit_(socket.get_executor(), scope_),
        buffer_(kReadBufferLimit) {}

  // Serves requests until the connection ends or the scope is cancelled.
  Task<void> serve();

 private:
  Task<Next> serveRequest();
  Task<bool> waitForNextRequest();
  Task<void> refuse(unsigned status);
  Task<void> linger();
  Task<bool> write(std::string_view bytes);
  // Puts the socket in non-blocking mode for the reads and writes that must not wait.
  bool nonBlocking(error_code& ec);
  Task<bool> sendStream(BodyStream& stream, const std::string& out);
  HttpRequest toRequest(const http::request_parser<http::buffer_body>& parser) const;
  Task<bool> readBodies(http::request_parser<http::buffer_body>& parser, HttpRequest& request);
  Task<bool> readBody(http::request_parser<http::buffer_body>& parser, std::string* out,
                      std::size_t limit);
  Task<std::optional<Prepared>> answer(HttpRequest request, bool withBody);
  Task<bool> sendResponse(Prepared& prepared, HeadOptions head, bool headOnly);
  Task<bool> sendFileRange(const std::shared_ptr<const HttpResponse>& response, std::int64_t offset,
                           std::int64_t length);

  std::shared_ptr<State> state_;
  tcp::socket& socket_;
  Scope scope_;
  Deadline headerLimit_;  // cancels the connection's scope: its socket closes
  beast::flat_buffer buffer_;
  std::string remote_;
};

Task<void> Connection::serve() {
  error_code ec;
  auto endpoint = socket_.remote_endpoint(ec);
  if (!ec) remote_ = endpoint.address().to_string() + ":" + std::to_string(endpoint.port());
  for (bool first = true;; first = false) {
    if (!first) {
      bool more = co_await waitForNextRequest();
      if (!more) co_return;
    }
    Next next = co_await serveRequest();
    if (next == Next::kClose || scope_.cancelled()) co_return;
    // An idle kept-alive connection holds no more than a small buffer, whatever came before.
    if (buffer_.capacity() > kIdleBufferLimit && buffer_.size() < kIdleBufferLimit) {
      buffer_.shrink_to_fit();
    }
  }
}

// A kept-alive connection may wait for its next request as long as it likes; the header limit
// starts with the request's first byte.
Task<bool> Connection::waitForNextRequest() {
  if (buffer_.size() > 0) co_return true;
  auto [ec] = co_await socket_.async_wait(tcp::socket::wait_read, kAwait);
  co_return !ec && !scope_.cancelled();
}

Task<Next> Connection::serveRequest() {
  http::request_parser<http::buffer_body> parser;
  parser.header_limit(static_cast<std::uint32_t>(kMaxRequestHeaderBytes));
  parser.body_limit(boost::none);
  // The head has most likely come whole by now: read without waiting first, which saves turns
  // of the loop per request; a head still on its way is waited for where that read left it,
  // within the header limit.
  error_code readError;
  if (nonBlocking(readError)) http::read_header(socket_, buffer_, parser, readError);
  if (readError == asio::error::would_block || readError == asio::error::try_again) {
    headerLimit_.arm(state_->options.readHeaderTimeout);
    std::tie(readError, std::ignore) =
        co_await http::async_read_header(socket_, buffer_, parser, kAwait);
    headerLimit_.disarm();
  }
  if (scope_.cancelled()) co_return Next::kClose;
  if (readError) {
    if (readError.category() != http::make_error_code(http::error::bad_method).category() ||
        readError == http::error::end_of_stream || readError == http::error::partial_message) {
      co_return Next::kClose;  // the connection ended or broke
    }
    std::string_view data(static_cast<const char*>(buffer_.data().data()), buffer_.size());
    unsigned status = readError == http::error::header_limit                             ? 431
                      : readError == http::error::bad_version && wellFormedVersion(data) ? 505
                                                                                         : 400;
    co_await refuse(status);
    co_return Next::kClose;
  }
  unsigned version = parser.get().version();
  if (version != 10 && version != 11) {
    co_await refuse(505);
    co_return Next::kClose;
  }
  HttpRequest request = toRequest(parser);
  bool asterisk = request.target == "*";
  // "*" asks about the server as a whole, which only OPTIONS can do; it is answered here.
  if (asterisk ? request.method != "OPTIONS" : !acceptableTarget(request.target)) {
    co_await refuse(400);
    co_return Next::kClose;
  }
  bool closeAfter = !co_await readBodies(parser, request);
  if (scope_.cancelled()) co_return Next::kClose;
  bool headOnly = request.method == "HEAD";

  std::optional<Prepared> prepared;
  if (asterisk) {
    HttpResponse empty;
    empty.setHeader("Content-Length", "0");
    prepared = prepare(std::move(empty), false);
  } else {
    prepared = co_await answer(std::move(request), !headOnly);
    if (!prepared) co_return Next::kClose;
  }
  bool keepAlive = !closeAfter && parser.keep_alive() && !prepared->response->stream;
  // The request's fields are of no more use: a client that reads its answer slowly, or never,
  // holds only the answer.
  parser.get().clear();
  HeadOptions head{.version = version, .keepAlive = keepAlive};
  bool sent = co_await sendResponse(*prepared, head, headOnly);
  if (!sent) {
    error_code ignored;
    socket_.close(ignored);
    co_return Next::kClose;
  }
  if (keepAlive) co_return Next::kKeepAlive;
  co_await linger();
  co_return Next::kClose;
}

HttpRequest Connection::toRequest(const http::request_parser<http::buffer_body>& parser) const {
  const auto& message = parser.get();
  HttpRequest request;
  request.method = std::string(message.method_string());
  request.target = std::string(message.target());
  request.remoteAddress = remote_;
  for (const auto& field : message) {
    request.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
  }
  return request;
}

// The body: what the handler may see first, then the rest dropped (within reason), so that the
// next request on the connection starts where it should. False when the connection must close
// after the answer.
Task<bool> Connection::readBodies(http::request_parser<http::buffer_body>& parser,
                                  HttpRequest& request) {
  bool expectContinue = false;
  if (auto expect = request.header("Expect")) {
    expectContinue = equalsIgnoringCase(*expect, "100-continue");
  }
  bool continueSent = false;
  if (!parser.is_done() && state_->options.bodyLimit > 0) {
    if (expectContinue && parser.get().version() == 11) {
      if (!co_await write("HTTP/1.1 100 Continue\r\n\r\n")) co_return false;
      continueSent = true;
    }
    if (!co_await readBody(parser, &request.body, state_->options.bodyLimit)) co_return false;
  }
  if (parser.is_done()) co_return true;
  // A client that holds the body back until told to send it is not told.
  if (expectContinue && !continueSent) co_return false;
  bool read = co_await readBody(parser, nullptr, kDiscardLimit);
  co_return read&& parser.is_done();
}

// Reads up to limit bytes of the body into out (nullptr: drop them). False on a read failure.
Task<bool> Connection::readBody(http::request_parser<http::buffer_body>& parser, std::string* out,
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

// The handler's answer, prepared: on a worker when the handler blocks (unless answered without
// waiting) or the answer has a file, else here on the loop. Nothing when the connection was cut off
// meanwhile.
Task<std::optional<Prepared>> Connection::answer(HttpRequest request, bool withBody) {
  if (state_->options.handlerBlocks) {
    if (state_->options.answerWithoutWaiting) {
      std::optional<HttpResponse> quick = state_->options.answerWithoutWaiting(request);
      if (quick && !quick->file) co_return prepare(std::move(*quick), withBody);
    }
    auto job = [state = state_, request = std::move(request), withBody] {
      return prepare(state->handler(request), withBody);
    };
    co_return co_await offload(std::move(job), scope_);
  }
  HttpResponse response = state_->handler(request);
  if (!response.file) co_return prepare(std::move(response), withBody);
  auto job = [response = std::move(response), withBody]() mutable {
    return prepare(std::move(response), withBody);
  };
  co_return co_await offload(std::move(job), scope_);
}

// Writes the head and, unless headOnly or the status has none, the body. False when the
// connection broke or the file could not be read, which leaves the answer cut short.
Task<bool> Connection::sendResponse(Prepared& prepared, HeadOptions head, bool headOnly) {
  const std::shared_ptr<const HttpResponse>& response = prepared.response;
  head.sniffStart = prepared.sniffStart;
  std::string out = responseHead(*response, head);
  if (headOnly || !bodyAllowed(response->status)) co_return co_await write(out);

  for (std::size_t next = 0; next < response->pieceCount();) {
    Stretch stretch;
    if (prepared.first) {
      stretch = std::move(*prepared.first);
      prepared.first.reset();
    } else if (response->file) {
      auto job = [response, next] { return nextStretch(*response, next); };
      auto read = co_await offload(std::move(job), scope_);
      if (!read) co_return false;
      stretch = std::move(*read);
    } else {
      stretch = nextStretch(*response, next);
    }
    if (stretch.failed) co_return false;
    out += stretch.bytes;
    if (!co_await write(out)) co_return false;
    out.clear();
    if (stretch.fileLength > 0) {
      bool sent = co_await sendFileRange(response, stretch.fileOffset, stretch.fileLength);
      if (!sent) co_return false;
    }
    next = stretch.next;
  }
  if (response->stream) co_return co_await sendStream(*response->stream, out);
  if (out.empty()) co_return true;
  co_return co_await write(out);
}

// Sends a range of the response's file with sendfile on a worker: the file's pages go to the
// socket without passing through the program, and a slow disk holds a worker, never the loop.
Task<bool> Connection::sendFileRange(const std::shared_ptr<const HttpResponse>& response,
                                     std::int64_t offset, std::int64_t length) {
  error_code ec;
  socket_.native_non_blocking(true, ec);
  if (ec) co_return false;
  // The worker writes to its own descriptor of the connection: if the loop closes the socket
  // meanwhile, the number cannot be handed to another connection under the worker's feet.
  auto out = std::make_shared<OwnedFd>(::dup(socket_.native_handle()));
  if (!*out) co_return false;
  while (length > 0) {
    auto want = static_cast<std::size_t>(std::min<std::int64_t>(length, kSendfileStep));
    auto job = [response, out, offset, want]() -> ssize_t {
      requireOffLoop("sendfile");
      off_t at = offset;
      ssize_t n = ::sendfile(out->get(), response->file->fd(), &at, want);
      return n < 0 ? -errno : n;
    };
    auto sent = co_await offload(std::move(job), scope_);
    if (!sent) co_return false;
    if (*sent == -EAGAIN || *sent == -EINTR) {
      auto [waitError] = co_await socket_.async_wait(tcp::socket::wait_write, kAwait);
      if (waitError) co_return false;
      continue;
    }
    if (*sent <= 0)
      co_return false;  // the file shrank or broke: the promised length cannot be kept
    offset += *sent;
    length -= *sent;
  }
  co_return true;
}

// A body made as it is sent, after what is already in out; it ends with the connection.
Task<bool> Connection::sendStream(BodyStream& stream, const std::string& out) {
  if (!out.empty()) {
    bool written = co_await write(out);
    if (!written) co_return false;
  }
  while (auto piece = co_await stream.next()) {
    bool written = co_await write(*piece);
    if (!written) co_return false;
  }
  co_return true;
}

Task<bool> Connection::write(std::string_view bytes) {
  // What the connection takes at once goes without a turn of the loop (a small answer nearly
  // always does); only the rest waits.
  error_code ec;
  std::size_t now = 0;
  if (nonBlocking(ec)) now = socket_.write_some(asio::buffer(bytes), ec);
  if (ec == asio::error::would_block || ec == asio::error::try_again) ec = error_code();
  if (ec) co_return false;
  if (now == bytes.size()) co_return true;
  auto [writeError, n] = co_await asio::async_write(socket_, asio::buffer(bytes) + now, kAwait);
  co_return !writeError;
}

bool Connection::nonBlocking(error_code& ec) {
  ec = error_code();
  if (!socket_.non_blocking()) socket_.non_blocking(true, ec);
  return !ec;
}

Task<void> Connection::refuse(unsigned status) {
  // A named local, not a temporary in the co_await: see docs/gcc12-coroutine-temporaries.md.
  std::string answer = refusal(status);
  if (co_await write(answer)) co_await linger();
}

Task<void> Connection::linger() { co_await lingerAfterAnswer(socket_, socket_, kLingerLimit); }

Task<void> serveHttpConnection(std::shared_ptr<State> state, tcp::socket socket) {
  Scope scope = state->scope.child();
  // A cut-off connection ends at once, including a body a worker is still sending.
  auto closeOnCancel = scope.onCancel([&socket] {
    error_code ignored;
    socket.shutdown(tcp::socket::shutdown_both, ignored);
    socket.close(ignored);
  });
  ++state->connections;
  struct Count {
    State& state;
    ~Count() { --state.connections; }
  } count{*state};
  if (scope.cancelled()) co_return;
  error_code ignored;
  socket.set_option(tcp::no_delay(true), ignored);
  // A visitor that vanished without a word (its reset lost) is found by the probes and its
  // connection closed; there is no idle time limit, so a quiet live visitor stays.
  net::setKeepAlive(socket, net::KeepAlive{});
  Connection connection(state, socket, scope);
  co_await connection.serve();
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
  auto listener = listenOn(executor, tcp::endpoint(ip, static_cast<std::uint16_t>(port)));
  if (!listener) {
    return fail("listen tcp " + address + ": " + listener.error().step + ": " +
                listener.error().error.message());
  }
  return std::move(*listener);
}

HttpServer::HttpServer(HttpHandler handler, HttpServerOptions options)
    : state_(std::make_shared<State>()) {
  state_->handler = std::move(handler);
  state_->options = options;
}

HttpServer::~HttpServer() { close(); }

void HttpServer::close() { state_->scope.cancel(); }

std::size_t HttpServer::openConnections() const { return state_->connections; }

Task<Status> HttpServer::serve(Scope scope, tcp::acceptor listener) {
  std::shared_ptr<State> state = state_;
  auto link = scope.onCancel([server = state->scope] { server.cancel(); });
  auto executor = co_await asio::this_coro::executor;
  std::function<void(tcp::socket)> onAccept = [state, executor](tcp::socket socket) {
    spawn(executor, serveHttpConnection(state, std::move(socket)));
  };
  AcceptOptions options{.pause = std::chrono::milliseconds(50)};
  error_code failed = co_await acceptLoop(listener, state->scope, onAccept, options);
  if (failed) co_return Error("accept tcp: " + failed.message());
  co_return std::nullopt;
}

}  // namespace vexlin
