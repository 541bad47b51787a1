/*
 * Runs a small tunnel server on loopback inside the test process, so that a test can play the
 * server's part against a real client. An accept loop on the server's own thread gives each
 * connection a coroutine that judges the upgrade request, records it as an attempt, and then
 * refuses it, holds it or completes the WebSocket handshake. Accepted connections wait in one of
 * two queues until the test takes them as peers. A call on a peer runs a coroutine on the server's
 * thread and blocks the test until it ends or the safety limit passes, which fails the test.
 */
#include "support/fake_tunnel_server.h"

#include <gtest/gtest.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/status.hpp>
#include <boost/beast/websocket/rfc6455.hpp>
#include <boost/beast/websocket/stream.hpp>

#include "base/json_writer.h"

namespace vexlin::test {

namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

// State behind one server. The test's thread changes the policy and takes from the queues; the
// server's thread reads the policy and fills the rest.
struct FakeTunnelServer::Impl {
  struct Policy {
    enum class Mode { accept, refuse, hold } mode = Mode::accept;
    int status = 0;
    std::string body;
  };

  explicit Impl(std::string token) : token(std::move(token)) {}

  std::string token;
  asio::io_context io;  // before everything bound to it, so destroyed after it
  std::optional<tcp::acceptor> acceptor;
  std::uint16_t port = 0;

  mutable std::mutex mutex;  // guards what the test's thread and the server's thread share
  // Signalled after an attempt or an accepted connection is added; each waiter checks its own
  // condition under the mutex.
  std::condition_variable changed;
  Policy policy;
  // Only ever grows, so a position in it keeps naming the same request.
  std::vector<UpgradeAttempt> attempts;
  std::deque<std::shared_ptr<FakePeer::State>> controls;
  std::deque<std::shared_ptr<FakePeer::State>> datas;

  std::thread thread;
};

// One accepted connection, shared by the test's FakePeer and the coroutines working on it, so it
// outlives whichever lets go first.
struct FakePeer::State {
  State(FakeTunnelServer::Impl* server, UpgradeAttempt attempt, tcp::socket socket)
      : server(server), attempt(std::move(attempt)), ws(std::move(socket)) {}

  // Not owned, and the socket is bound to its io_context too, so a peer must be gone before its
  // server is.
  FakeTunnelServer::Impl* server;
  const UpgradeAttempt attempt;
  websocket::stream<tcp::socket> ws;

  // Server's thread only.
  bool ended = false;
  std::string endText;

  // Shared with the test's thread.
  mutable std::mutex mutex;
  std::vector<std::string> pongs;
  // Stays empty unless a closing handshake completes; a dropped or broken connection leaves no
  // code here.
  std::optional<std::uint16_t> closeAnswer;
};

namespace {

// Runs task on the server's thread and waits for its result, within the safety limit.
template <class T>
std::optional<T> await(FakeTunnelServer::Impl& impl, Task<T> task, const char* what,
                       tcp::socket* socketToCloseOnTimeout = nullptr) {
  // An exception thrown in the task travels through the future and comes out of get() on the
  // test's thread.
  auto future = asio::co_spawn(impl.io, std::move(task), asio::use_future);
  if (future.wait_for(kFakeServerSafetyLimit) != std::future_status::ready) {
    ADD_FAILURE() << "fake tunnel server: " << what << " did not happen within the safety limit";
    if (socketToCloseOnTimeout != nullptr) {
      // Unblocks the pending operation; the test has failed already.
      asio::post(impl.io, [socketToCloseOnTimeout] {
        boost::system::error_code ignored;
        socketToCloseOnTimeout->close(ignored);
      });
      // The closed socket makes the operation finish with an error, so this wait ends, and the
      // coroutine is not left using the connection after the caller returns.
      future.wait();
    }
    return std::nullopt;
  }
  return future.get();
}

std::string reasonPhrase(int status) {
  auto text = http::obsolete_reason(static_cast<http::status>(status));
  return std::string(text.data(), text.size());
}

// Beast reports a completed closing handshake as the error "closed", so only then is there a code
// to keep: 1000 gives the text "close 1000". Other errors leave their own message. The lock is for
// closeAnswer, which the test's thread reads.
void noteEnd(FakePeer::State& s, const boost::system::error_code& ec) {
  s.ended = true;
  if (ec == websocket::error::closed) {
    std::lock_guard<std::mutex> lock(s.mutex);
    s.closeAnswer = s.ws.reason().code;
    s.endText = "close " + std::to_string(s.ws.reason().code);
  } else {
    s.endText = ec.message();
  }
}

// The state and data are taken by value so that the coroutine's frame keeps them alive while the
// write is pending. The check of ended is made here, on the server's thread, which is the one that
// sets it.
Task<bool> writeMessage(std::shared_ptr<FakePeer::State> s, bool binary, std::string data) {
  if (s->ended) co_return false;
  s->ws.binary(binary);
  auto [ec, n] = co_await s->ws.async_write(asio::buffer(data), kAwait);
  co_return !ec;
}

// async_close sends the close frame and then waits for the client's, so this lasts until the
// client answers.
Task<bool> closeHandshake(std::shared_ptr<FakePeer::State> s, std::uint16_t code,
                          std::string reason) {
  if (s->ended) co_return false;
  websocket::close_reason why(static_cast<websocket::close_code>(code), reason);
  auto [ec] = co_await s->ws.async_close(why, kAwait);
  // Set on failure as well, so that later sends and reads return at once instead of touching a
  // finished stream.
  s->ended = true;
  s->endText = ec ? ec.message() : "close " + std::to_string(s->ws.reason().code);
  if (ec) co_return false;
  std::lock_guard<std::mutex> lock(s->mutex);
  s->closeAnswer = s->ws.reason().code;
  co_return true;
}

// Only sends the ping. The pong is noticed while a read is running on the stream, so the test has
// to call readMessage or waitEnd for it to show up in pongs(). A ping payload can hold at most 125
// bytes.
Task<bool> ping(std::shared_ptr<FakePeer::State> s, std::string payload) {
  if (s->ended) co_return false;
  auto [ec] = co_await s->ws.async_ping(websocket::ping_data(payload), kAwait);
  co_return !ec;
}

// Writes below the WebSocket layer, so the bytes get no frame header and can be deliberately
// malformed. It does not look at ended.
Task<bool> writeRaw(std::shared_ptr<FakePeer::State> s, std::string bytes) {
  auto [ec, n] = co_await asio::async_write(s->ws.next_layer(), asio::buffer(bytes), kAwait);
  co_return !ec;
}

// Empty means that the connection has ended, with the cause kept in endText. Pings and the
// client's close frame are answered by Beast inside the read.
Task<std::optional<ReceivedMessage>> readOne(std::shared_ptr<FakePeer::State> s) {
  if (s->ended) co_return std::nullopt;
  beast::flat_buffer buffer;
  auto [ec, n] = co_await s->ws.async_read(buffer, kAwait);
  if (ec) {
    noteEnd(*s, ec);
    co_return std::nullopt;
  }
  co_return ReceivedMessage{s->ws.got_binary(), beast::buffers_to_string(buffer.data())};
}

// Messages that arrive before the end are thrown away, so read the ones that matter first. If the
// end was already seen, its text is returned at once.
Task<std::string> readToEnd(std::shared_ptr<FakePeer::State> s) {
  while (!s->ended) {
    beast::flat_buffer buffer;
    auto [ec, n] = co_await s->ws.async_read(buffer, kAwait);
    if (ec) noteEnd(*s, ec);
  }
  co_return s->endText;
}

// Reads and drops what comes until the peer hangs up or the read fails.
Task<void> readUntilEnd(tcp::socket& socket) {
  char sink[4096];
  for (;;) {
    auto [ec, n] = co_await socket.async_read_some(asio::buffer(sink), kAwait);
    if (ec) co_return;
  }
}

// Answers what isn't accepted, then lets the client hang up first, so the answer is never cut
// off by a reset.
Task<void> refuse(tcp::socket socket, int status, std::string body) {
  // For 404 with the body "Not Found" the status line is "HTTP/1.1 404 Not Found" and the length
  // is 9.
  std::string answer =
      "HTTP/1.1 " + std::to_string(status) + " " + reasonPhrase(status) +
      "\r\nContent-Type: text/plain\r\nContent-Length: " + std::to_string(body.size()) +
      "\r\nConnection: close\r\n\r\n" + body;
  auto [ec, n] = co_await asio::async_write(socket, asio::buffer(answer), kAwait);
  if (ec) co_return;
  boost::system::error_code ignored;
  // Closes only the sending half: the client sees the end of the answer, while the server can
  // still read until the client hangs up.
  socket.shutdown(tcp::socket::shutdown_send, ignored);
  co_await readUntilEnd(socket);
}

Task<void> holdOpen(tcp::socket socket) { co_await readUntilEnd(socket); }

// Sends the end of the stream, then reads until the client hangs up, so that nothing the client
// sent is left unread when the socket closes (which would reset the connection).
Task<void> drain(std::shared_ptr<FakePeer::State> s) {
  co_await readUntilEnd(s->ws.next_layer());
  boost::system::error_code ignored;
  s->ws.next_layer().close(ignored);
}

Task<bool> shutdownSend(std::shared_ptr<FakePeer::State> s) {
  if (s->ended) co_return false;
  // Marked before the shutdown so that later messages, pings and reads on this peer are declined.
  s->ended = true;
  s->endText = "dropped";
  boost::system::error_code ignored;
  s->ws.next_layer().shutdown(tcp::socket::shutdown_send, ignored);
  // Runs on its own so that drop() returns without waiting for the client to hang up; the shared
  // state keeps the socket alive meanwhile.
  spawn(co_await asio::this_coro::executor, drain(s));
  co_return true;
}

Task<void> serve(FakeTunnelServer::Impl* impl, tcp::socket socket) {
  std::string buffer;
  // A header that does not end within 65536 bytes fails the read, and the connection closes
  // without being recorded as an attempt.
  auto [ec, n] = co_await asio::async_read_until(socket, asio::dynamic_buffer(buffer, 65536),
                                                 "\r\n\r\n", kAwait);
  if (ec) co_return;

  UpgradeAttempt attempt;
  attempt.arrived = std::chrono::steady_clock::now();
  // n ends just after the blank line, while the buffer may already hold bytes beyond it.
  attempt.request = buffer.substr(0, n);
  http::request_parser<http::empty_body> parser;
  parser.eager(true);
  beast::error_code parseError;
  parser.put(asio::buffer(attempt.request), parseError);
  bool wellFormed = !parseError && parser.is_header_done();
  if (wellFormed) {
    attempt.path = std::string(parser.get().target());
    // A missing header reads as an empty string, which cannot match "Bearer " plus the token and
    // so leads to 401.
    attempt.authorization = std::string(parser.get()[http::field::authorization]);
  }

  FakeTunnelServer::Impl::Policy policy;
  {
    std::lock_guard<std::mutex> lock(impl->mutex);
    // Copied so that the mutex is not held across a co_await, and so that a later policy change
    // leaves this request alone.
    policy = impl->policy;
  }
  using Mode = FakeTunnelServer::Impl::Policy::Mode;
  // "/_data/" is 7 characters, so "/_data/a" is known, while "/_data/" with nothing after it gets
  // 404.
  bool knownPath = attempt.path == "/_control" ||
                   (attempt.path.starts_with("/_data/") && attempt.path.size() > 7);
  // A refuse or hold policy wins over anything in the request. Otherwise the first failing check
  // decides: a wrong path with a wrong token gives 404, not 401.
  if (policy.mode == Mode::refuse) {
    attempt.status = policy.status;
  } else if (policy.mode == Mode::hold) {
    // Zero stands for "never answered" and is tested again below.
    attempt.status = 0;
  } else if (!wellFormed || !websocket::is_upgrade(parser.get())) {
    attempt.status = 400;
  } else if (!knownPath) {
    attempt.status = 404;
  } else if (attempt.authorization != "Bearer " + impl->token) {
    attempt.status = 401;
  } else {
    attempt.status = 101;
  }
  {
    std::lock_guard<std::mutex> lock(impl->mutex);
    // Recorded before any answer goes out, so a client that has its answer is already in
    // attempts(), and held requests are seen too.
    impl->attempts.push_back(attempt);
  }
  impl->changed.notify_all();

  if (attempt.status == 0) {
    co_await holdOpen(std::move(socket));
    co_return;
  }
  if (attempt.status != 101) {
    // A named local, not a temporary in the co_await: see docs/gcc12-coroutine-temporaries.md.
    std::string body = policy.mode == Mode::refuse ? policy.body : reasonPhrase(attempt.status);
    co_await refuse(std::move(socket), attempt.status, std::move(body));
    co_return;
  }

  // Worked out now because attempt is moved into the state on the next line.
  bool control = attempt.path == "/_control";
  auto state = std::make_shared<FakePeer::State>(impl, std::move(attempt), std::move(socket));
  // Sends each message as a single frame, whatever its size.
  state->ws.auto_fragment(false);
  // Raises Beast's default limit of 16 MiB to 64 MiB; a larger message from the client fails the
  // read.
  state->ws.read_message_max(64 * 1024 * 1024);
  FakePeer::State* raw = state.get();
  // The callback is stored inside the stream that the state owns, so a shared_ptr here would make
  // the state keep itself alive for good.
  state->ws.control_callback([raw](websocket::frame_type kind, beast::string_view payload) {
    if (kind != websocket::frame_type::pong) return;
    std::lock_guard<std::mutex> lock(raw->mutex);
    raw->pongs.emplace_back(payload.data(), payload.size());
  });
  // Takes the parsed request because its bytes have already been read from the socket.
  auto [acceptError] = co_await state->ws.async_accept(parser.get(), kAwait);
  if (acceptError) co_return;
  {
    std::lock_guard<std::mutex> lock(impl->mutex);
    (control ? impl->controls : impl->datas).push_back(std::move(state));
  }
  impl->changed.notify_all();
}

Task<void> acceptLoop(FakeTunnelServer::Impl* impl) {
  for (;;) {
    auto [ec, socket] = co_await impl->acceptor->async_accept(kAwait);
    if (ec) {
      // Closing the acceptor ends the loop; another error costs only that one connection.
      if (ec == asio::error::operation_aborted || !impl->acceptor->is_open()) co_return;
      continue;
    }
    // Each connection has its own coroutine, so a held or slow one does not stop others from being
    // accepted.
    spawn(impl->io, serve(impl, std::move(socket)));
  }
}

// Hands out connections in the order their handshakes finished, each one once. One that is already
// queued is returned without waiting.
std::optional<FakePeer> nextPeer(FakeTunnelServer::Impl& impl,
                                 std::deque<std::shared_ptr<FakePeer::State>>& queue,
                                 const char* what) {
  std::unique_lock<std::mutex> lock(impl.mutex);
  if (!impl.changed.wait_for(lock, kFakeServerSafetyLimit, [&] { return !queue.empty(); })) {
    ADD_FAILURE() << "fake tunnel server: no " << what << " connection within the safety limit";
    return std::nullopt;
  }
  FakePeer peer(std::move(queue.front()));
  queue.pop_front();
  return peer;
}

}  // namespace

// FakePeer

const UpgradeAttempt& FakePeer::attempt() const { return state_->attempt; }

// True means the message was written to the socket, not that the client has read it. False covers
// an ended connection, a failed write and a timeout, and only the timeout fails the test by
// itself.
bool FakePeer::sendText(std::string_view text) {
  return await(*state_->server, writeMessage(state_, false, std::string(text)), "a text message",
               &state_->ws.next_layer())
      .value_or(false);
}

bool FakePeer::sendBinary(std::string_view bytes) {
  return await(*state_->server, writeMessage(state_, true, std::string(bytes)), "a binary message",
               &state_->ws.next_layer())
      .value_or(false);
}

bool FakePeer::sendReady(std::string_view url) {
  return sendText(JsonObjectWriter().string("op", "ready").string("url", url).finish());
}

bool FakePeer::sendStream(std::string_view id, std::string_view preface) {
  return sendText(JsonObjectWriter()
                      .string("op", "stream")
                      .string("id", id)
                      .string("preface", preface)
                      .finish());
}

bool FakePeer::sendError(std::string_view text) {
  return sendText(JsonObjectWriter().string("op", "error").string("error", text).finish());
}

bool FakePeer::sendClose(std::uint16_t code, std::string_view reason) {
  return await(*state_->server, closeHandshake(state_, code, std::string(reason)),
               "the closing handshake", &state_->ws.next_layer())
      .value_or(false);
}

// Filled by sendClose, or by a read that meets the client's close.
std::optional<std::uint16_t> FakePeer::closeAnswer() const {
  std::lock_guard<std::mutex> lock(state_->mutex);
  return state_->closeAnswer;
}

bool FakePeer::sendPing(std::string_view payload) {
  return await(*state_->server, ping(state_, std::string(payload)), "a ping",
               &state_->ws.next_layer())
      .value_or(false);
}

std::vector<std::string> FakePeer::pongs() const {
  std::lock_guard<std::mutex> lock(state_->mutex);
  return state_->pongs;
}

bool FakePeer::sendRaw(std::string_view bytes) {
  return await(*state_->server, writeRaw(state_, std::string(bytes)), "a raw write",
               &state_->ws.next_layer())
      .value_or(false);
}

// Ends the stream without a close frame, so the client sees the connection break off.
void FakePeer::drop() { await(*state_->server, shutdownSend(state_), "dropping a connection"); }

std::optional<ReceivedMessage> FakePeer::readMessage() {
  auto got = await(*state_->server, readOne(state_), "a message from the client",
                   &state_->ws.next_layer());
  // The outer optional is empty on a timeout, the inner one when the connection has ended; the
  // test gets nullopt for both.
  return got ? std::move(*got) : std::nullopt;
}

// Gives "close 1000", "dropped" or an error message, and an empty string after a timeout.
std::string FakePeer::waitEnd() {
  return await(*state_->server, readToEnd(state_), "the end of the connection",
               &state_->ws.next_layer())
      .value_or("");
}

// FakeTunnelServer

FakeTunnelServer::FakeTunnelServer(std::string token)
    : impl_(std::make_unique<Impl>(std::move(token))) {
  // Port 0 lets the kernel pick a free one, so servers in parallel tests do not collide.
  tcp::endpoint loopback(asio::ip::make_address_v4("127.0.0.1"), 0);
  impl_->acceptor.emplace(impl_->io, loopback);
  impl_->port = impl_->acceptor->local_endpoint().port();
  // Queued before the thread starts, because run() returns at once when it has no work.
  spawn(impl_->io, acceptLoop(impl_.get()));
  impl_->thread = std::thread([impl = impl_.get()] { impl->io.run(); });
}

FakeTunnelServer::~FakeTunnelServer() {
  // Posted because the accept loop uses the acceptor on the server's thread.
  asio::post(impl_->io, [impl = impl_.get()] {
    boost::system::error_code ignored;
    impl->acceptor->close(ignored);
    impl->io.stop();
  });
  impl_->thread.join();
  // Connections still open go away with the loop's pending work, on this thread, now that the
  // server's thread has ended.
  impl_->controls.clear();
  impl_->datas.clear();
}

std::uint16_t FakeTunnelServer::port() const { return impl_->port; }

std::string FakeTunnelServer::url() const {
  return "http://127.0.0.1:" + std::to_string(impl_->port);
}

const std::string& FakeTunnelServer::token() const { return impl_->token; }

void FakeTunnelServer::acceptUpgrades() {
  // The new policy applies to requests judged from now on; connections already accepted, refused
  // or held stay as they are.
  std::lock_guard<std::mutex> lock(impl_->mutex);
  impl_->policy = Impl::Policy{};
}

void FakeTunnelServer::refuseUpgrades(int status, std::string body) {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  impl_->policy = Impl::Policy{Impl::Policy::Mode::refuse, status, std::move(body)};
}

void FakeTunnelServer::holdUpgrades() {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  impl_->policy = Impl::Policy{Impl::Policy::Mode::hold, 0, ""};
}

std::vector<UpgradeAttempt> FakeTunnelServer::attempts() const {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  return impl_->attempts;
}

// n counts from 1 over the server's whole life: waitAttempt(2) returns attempts[1], at once if two
// requests have already come.
std::optional<UpgradeAttempt> FakeTunnelServer::waitAttempt(std::size_t n) {
  std::unique_lock<std::mutex> lock(impl_->mutex);
  if (!impl_->changed.wait_for(lock, kFakeServerSafetyLimit,
                               [&] { return impl_->attempts.size() >= n; })) {
    ADD_FAILURE() << "fake tunnel server: upgrade request " << n
                  << " did not come within the safety limit";
    return std::nullopt;
  }
  return impl_->attempts[n - 1];
}

std::optional<FakePeer> FakeTunnelServer::nextControl() {
  return nextPeer(*impl_, impl_->controls, "control");
}

std::optional<FakePeer> FakeTunnelServer::nextData() {
  return nextPeer(*impl_, impl_->datas, "data");
}

// LoopThread

LoopThread::LoopThread() : work_(io_.get_executor()), thread_([this] { io_.run(); }) {}

LoopThread::~LoopThread() {
  // The work guard keeps run() going while idle. After stop(), handlers still queued are not run.
  work_.reset();
  io_.stop();
  thread_.join();
}

// Runs fn on the loop's thread and returns once it has finished, which is why capturing by
// reference works. Calling it from the loop's own thread would wait forever.
void LoopThread::call(std::function<void()> fn) {
  std::promise<void> done;
  asio::post(io_, [&] {
    fn();
    done.set_value();
  });
  done.get_future().wait();
}

}  // namespace vexlin::test
