#include "tunnel/session.h"

#include <boost/asio/error.hpp>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "base/completion.h"
#include "base/log.h"
#include "net/close.h"
#include "net/websocket.h"
#include "tunnel/bridge.h"
#include "tunnel/reconnect_delay.h"

namespace vexlin {
namespace {

// Control messages are small JSON objects. A larger one (or endless continuation frames) is
// answered with close 1009 and ends the connection like any other loss, instead of growing the
// client's memory without bound. The connection carries little traffic: 4096-byte buffers.
constexpr std::int64_t kControlReadLimit = 1 << 20;

Task<Result<std::shared_ptr<ws::Connection>>> openControl(const Config& config, Scope scope) {
  // A named local, not a temporary in the co_await: see docs/gcc12-coroutine-temporaries.md.
  std::string url = wsURL(config.Server, kControlPath);
  auto headers = tunnelHeaders(config.Token);
  ws::Settings settings{.readBufferSize = 4096, .writeBufferSize = 4096};
  auto opened =
      co_await ws::connect(std::move(url), std::move(headers), settings, std::move(scope));
  if (opened) (*opened)->setReadLimit(kControlReadLimit);
  co_return opened;
}

// The next server message; text and binary messages are read alike. A failed read or a message
// that can't be decoded ends the use of the connection.
Task<Result<Message>> readControlMessage(ws::Connection& connection) {
  auto received = co_await connection.readMessage();
  if (!received) co_return std::unexpected(std::move(received.error()));
  co_return decodeMessage(received->second);
}

Task<bool> waitOnTimer(Scope scope, std::chrono::seconds delay) {
  co_return co_await scope.sleep(delay);
}

// Starts one announced stream on its loop; `streams` hears of its end on this loop.
void startStream(const asio::any_io_executor& executor, const Scope& scope,
                 const std::shared_ptr<const Config>& config, const Tunnel& tunnel, Message message,
                 CompletionCounter& streams, const SessionHooks& hooks) {
  const SessionHooks::StreamFn& serve = hooks.stream;
  // Not a coroutine itself: it only starts serve, which holds copies of everything.
  auto stream = [&](Scope streamScope) {
    return serve(std::move(streamScope), config, tunnel, std::move(message));
  };
  if (hooks.loops) {
    hooks.loops->start(scope, stream, [&streams] { streams.done(); });
    return;
  }
  StreamLoops::runHere(executor, stream(scope), [&streams] { streams.done(); });
}

// How one control connection ended.
struct ConnectionEnd {
  Error error;
  bool final = false;  // the session is over: a close code 4000-4003, or the server's "error"
};

bool endsSession(const Error& error) {
  const auto& close = error.close();
  return close && ws::endsSession(close->code);
}

// Serves one open control connection until it ends. No stream of it is running on return.
Task<ConnectionEnd> runControlConnection(Scope scope, const std::shared_ptr<const Config>& config,
                                         const Tunnel& tunnel,
                                         std::shared_ptr<ws::Connection> connection,
                                         ReconnectDelay& delay, SessionHooks& hooks) {
  auto executor = co_await asio::this_coro::executor;
  Scope connectionScope = scope.child();
  CompletionCounter streams(executor);
  bool serverError = false;
  // Cancelling the connection scope (Ctrl+C included) makes a blocked read fail at once.
  auto closeOnCancel = connectionScope.onCancel([connection] { connection->close(); });

  // The open request announces the tunnel: one text message.
  std::string request = openRequest(tunnel);
  std::optional<Error> ending = co_await connection->write(ws::Kind::text, asio::buffer(request));
  while (!ending) {
    auto message = co_await readControlMessage(*connection);
    if (!message) {
      ending = std::move(message.error());
    } else if (connectionScope.cancelled()) {
      // Ctrl+C came while this message was arriving, or it was still waiting in the read buffer
      // behind the one that was being handled: nothing is started, shown or ended by it.
      ending = Error(asio::error::make_error_code(asio::error::operation_aborted).message());
    } else if (message->Op == "ready") {
      hooks.out("Forwarding " + message->URL + " -> " + tunnel.Target + "\n");
      delay.reset();
    } else if (message->Op == "stream") {
      // Counted here, before the task starts, so the wait below can't miss it.
      streams.add();
      startStream(executor, connectionScope, config, tunnel, std::move(*message), streams, hooks);
    } else if (message->Op == "error") {
      hooks.log(message->Error);
      serverError = true;
      ending = Error(message->Error);
    }
  }

  connectionScope.cancel();
  connection->close();
  co_await streams.waitZero();
  bool final = endsSession(*ending) || serverError;
  co_return ConnectionEnd{std::move(*ending), final};
}

}  // namespace

SessionHooks defaultSessionHooks(std::shared_ptr<StreamInspector> inspector, StreamLoops* loops) {
  SessionHooks::StreamFn stream = bridge;
  if (inspector) {
    loops = nullptr;
    // Not a coroutine itself: it only starts bridgeInspected, which holds copies of everything.
    stream = [inspector](Scope scope, std::shared_ptr<const Config> config, Tunnel tunnel,
                         Message message) {
      return bridgeInspected(std::move(scope), std::move(config), std::move(tunnel),
                             std::move(message), inspector);
    };
  }
  return SessionHooks{
      .stream = std::move(stream),
      .log = logLine,
      .out = writeOut,
      .wait = waitOnTimer,
      .loops = loops,
  };
}

Task<Status> runSession(Scope scope, std::shared_ptr<const Config> config, Tunnel tunnel,
                        SessionHooks hooks) {
  if (tunnel.Type != "http" && tunnel.Type != "tcp" && tunnel.Type != "udp") {
    co_return Error("type must be http, tcp or udp");
  }
  if (tunnel.Target.empty()) co_return Error("target required");

  ReconnectDelay delay;
  for (;;) {
    if (scope.cancelled()) co_return std::nullopt;
    auto opened = co_await openControl(*config, scope);
    std::optional<Error> lost;
    if (!opened) {
      const auto& answer = opened.error().answer();
      if (answer && (answer->status == 401 || answer->status == 403)) {
        co_return Error("access denied: token invalid or revoked");
      }
      lost = std::move(opened.error());
    } else {
      ConnectionEnd end =
          co_await runControlConnection(scope, config, tunnel, std::move(*opened), delay, hooks);
      if (end.final) co_return std::move(end.error);
      lost = std::move(end.error);
    }

    if (scope.cancelled()) co_return std::nullopt;
    hooks.log("Connection lost (" + lost->message() + "). Reconnecting in " + delay.text());
    if (!co_await hooks.wait(scope, delay.current())) co_return std::nullopt;
    delay.grow();
  }
}

}  // namespace vexlin
