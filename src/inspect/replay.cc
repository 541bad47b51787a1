/*
 * Rebuilds a recorded request as HTTP/1 text and sends it to the tunnel's local target, feeding
 * both directions to a StreamRecorder so that the replay is stored like live traffic. The request
 * is recorded before the coroutine is spawned, which gives the caller an id at once. The coroutine
 * owns the recorder and passes it the answer until nothing is awaited, observing stops, the
 * connection ends or the attempt is cancelled.
 */
#include "inspect/replay.h"

#include <array>
#include <cstdio>

#include "inspect/recorder.h"
#include "tunnel/dial_target.h"

namespace vexlin {
namespace {

std::string hex(std::size_t n) {
  char text[20];
  std::snprintf(text, sizeof text, "%zx", n);
  return text;
}

// Cancels the attempt when the time limit passes, unless dropped first.
struct TimeLimit {
  asio::steady_timer timer;
  TimeLimit(asio::any_io_executor executor, Scope attempt,
            std::chrono::steady_clock::duration limit)
      : timer(executor, limit) {
    // Destroying the timer completes the wait with an error, so an attempt that ended in time is
    // not cancelled.
    timer.async_wait([attempt](boost::system::error_code ec) {
      if (!ec) attempt.cancel();
    });
  }
};

Task<void> sendAgain(Scope scope, std::unique_ptr<StreamRecorder> recorder, std::string target,
                     std::string request, std::chrono::steady_clock::duration limit) {
  auto executor = co_await asio::this_coro::executor;
  Scope attempt = scope.child();
  TimeLimit timeLimit(executor, attempt, limit);
  auto dialled = co_await dialTarget(attempt, target);
  if (!dialled) {
    recorder->abandon("local service " + target + ": " + dialled.error().message());
    co_return;
  }
  LocalConn local = std::move(*dialled);
  // Closing the connection is what ends a read or write still pending when the time limit passes.
  auto closeOnCancel = attempt.onCancel([&local] { local.close(); });
  if (auto ec = co_await local.write(asio::buffer(request))) {
    recorder->abandon("local service " + target + ": " + ec.message());
    local.close();
    co_return;
  }
  std::array<char, 16384> buffer;
  while (recorder->observing() && recorder->awaiting() > 0) {
    auto [ec, n] = co_await local.readSome(asio::buffer(buffer));
    // Bytes are recorded before the error is looked at, since a read may deliver both.
    if (n > 0) recorder->toServer({buffer.data(), n});
    if (ec) break;
  }
  // Without this, the recorder's destructor could take an answer cut off by the time limit for one
  // that ended with the connection.
  if (attempt.cancelled() && recorder->awaiting() > 0) {
    recorder->abandon(scope.cancelled() ? "stopped" : "no complete answer in time");
  }
  local.close();
  // The recorder goes last: an answer that ran to the end of the connection is complete now.
}

}  // namespace

Result<std::string> replayRequest(const RecordedExchange& exchange) {
  if (exchange.method.empty()) return fail("there is no HTTP request to send again");
  // The recorded fields go out unchanged, so a shortened body would not match its Content-Length.
  if (exchange.request.body.cut) {
    return fail("only the first part of the request body was kept; it cannot be sent again");
  }
  std::string out = exchange.method + " " + exchange.path +
                    (exchange.version == 10 ? " HTTP/1.0\r\n" : " HTTP/1.1\r\n");
  for (const auto& [name, value] : exchange.request.headers) {
    out += name;
    out += ": ";
    out += value;
    out += "\r\n";
  }
  out += "\r\n";
  const std::string& body = exchange.request.body.bytes;
  if (exchange.request.chunked) {
    // An empty body gets no chunk of its own, because a chunk of size 0 ends the body. "hello"
    // becomes 5, hello, then the closing 0.
    if (!body.empty()) out += hex(body.size()) + "\r\n" + body + "\r\n";
    out += "0\r\n\r\n";
  } else {
    out += body;
  }
  return out;
}

Result<std::uint64_t> startReplay(asio::any_io_executor executor, Scope scope,
                                  std::shared_ptr<ExchangeStore> store,
                                  const RecordedExchange& exchange,
                                  std::chrono::steady_clock::duration timeLimit) {
  auto request = replayRequest(exchange);
  if (!request) return std::unexpected(request.error());
  // Recorded under the tunnel the request first came through.
  Tunnel tunnel{.Type = "http", .Target = exchange.target, .Name = exchange.tunnel};
  auto recorder = std::make_unique<StreamRecorder>(store, tunnel, exchange.id);
  // Recorded before it is sent, so that the new exchange and its id exist at once.
  recorder->toLocal(*request);
  std::uint64_t id = store->lastId();
  spawn(executor, sendAgain(std::move(scope), std::move(recorder), exchange.target,
                            std::move(*request), timeLimit));
  return id;
}

}  // namespace vexlin
