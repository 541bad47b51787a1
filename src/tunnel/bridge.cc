#include "tunnel/bridge.h"

#include <boost/asio/post.hpp>
#include <cstddef>
#include <exception>
#include <memory>
#include <optional>
#include <tuple>

#include "base/base64.h"
#include "base/completion.h"
#include "base/directions.h"
#include "base/log.h"
#include "net/websocket.h"
#include "tunnel/bridge_udp.h"
#include "tunnel/control.h"
#include "tunnel/dial_target.h"
#include "tunnel/peer_end_watch.h"

namespace vexlin {

namespace {

// Each local read becomes one message, and a message of this size fits one frame.
constexpr std::size_t kChunk = 32768;

const ws::Settings kDataSettings{kChunk, kChunk};

// Closes a connection on every way out of the scope that acquired it.
struct DataCloser {
  std::shared_ptr<ws::Connection>& data;
  ~DataCloser() { data->close(); }
};
struct LocalCloser {
  LocalConn& local;
  ~LocalCloser() { local.close(); }
};
struct ScopeCanceller {
  Scope& scope;
  ~ScopeCanceller() { scope.cancel(); }
};

// What the relay shows an inspector of the bytes it has just written: nothing at all (the
// relay's code is then what it is without an inspector), or each run of bytes, until the
// observer wants no more.
struct NoTap {
  void toLocal(asio::const_buffer) {}
  void toServer(asio::const_buffer) {}
};
struct ObserverTap {
  StreamObserver* observer;
  static std::string_view view(asio::const_buffer bytes) {
    return {static_cast<const char*>(bytes.data()), bytes.size()};
  }
  void toLocal(asio::const_buffer bytes) {
    if (observer && !observer->toLocal(view(bytes))) observer = nullptr;
  }
  void toServer(asio::const_buffer bytes) {
    if (observer && !observer->toServer(view(bytes))) observer = nullptr;
  }
};

// A copy loop whose reads and writes go through without waiting never gives the event loop a
// turn on its own: it yields after this many chunks, so that other streams (and the other
// direction) keep moving.
constexpr int kChunksPerTurn = 16;

struct Turns {
  asio::any_io_executor executor;
  int chunks = 0;
  bool due() { return ++chunks % kChunksPerTurn == 0; }
};

// Server to local: each message's payload is passed on as it arrives, so a message of any size
// is relayed in bounded memory; messages of both kinds form one byte stream.
// While a write is blocked, the watch notices the server ending the data connection.
template <class Tap>
Task<void> copyToLocal(ws::Connection& data, LocalConn& local, PeerEndWatch& watch, Tap tap) {
  Turns turns{co_await asio::this_coro::executor};
  for (;;) {
    Result<ws::Kind> kind = co_await data.nextMessage();
    if (!kind) co_return;
    // Written from where the connection read them: no copy, and no buffer of our own.
    for (;;) {
      Result<asio::const_buffer> got = co_await data.readSomeInPlace();
      if (!got) co_return;
      if (got->size() == 0) break;
      // What the local connection takes at once goes without a turn of the loop; only the rest
      // waits.
      LocalConn::ErrorCode ec;
      const std::size_t now = local.writeNow(*got, ec);
      if (ec) co_return;
      if (now < got->size()) {
        watch.writeStarted();
        auto failed = co_await local.write(*got + now);
        watch.writeEnded();
        if (failed) co_return;
      }
      tap.toLocal(*got);
      if (turns.due()) co_await asio::post(turns.executor, asio::use_awaitable);
    }
  }
}

// Local to server: every read goes out at once as one binary message, bytes that came with an
// error or the end of the stream included.
template <class Tap>
Task<void> copyToServer(LocalConn& local, ws::Connection& data, Tap tap) {
  Turns turns{co_await asio::this_coro::executor};
  auto buffer = std::make_unique_for_overwrite<char[]>(kChunk);
  const asio::mutable_buffer room = asio::buffer(buffer.get(), kChunk);
  bool full = false;
  for (;;) {
    LocalConn::ErrorCode ec;
    std::size_t got = 0;
    // After a read that filled the buffer the next bytes are most likely here already: taken
    // without waiting, they save a turn of the loop. Otherwise the read waits for them.
    if (full) got = local.readNow(room, ec);
    if (got == 0 && !ec) std::tie(ec, got) = co_await local.readSome(room);
    full = got == kChunk;
    if (got > 0) {
      if (co_await data.write(ws::Kind::binary, asio::buffer(buffer.get(), got))) co_return;
      tap.toServer(asio::buffer(buffer.get(), got));
    }
    if (ec) co_return;
    if (turns.due()) co_await asio::post(turns.executor, asio::use_awaitable);
  }
}

// The local service dialled while the data connection opens, so that a stream's set-up waits
// for the slower of the two rather than for both in turn.
struct LocalDial {
  explicit LocalDial(asio::any_io_executor executor) : done(std::move(executor), 1) {}
  std::optional<Result<LocalConn>> result;
  CompletionQueue<int> done;
};

Task<void> dialLocal(Scope scope, std::string target, std::shared_ptr<LocalDial> dial) {
  try {
    dial->result = co_await dialTarget(std::move(scope), std::move(target));
  } catch (...) {
    logEscapedException(std::current_exception());
  }
  dial->done.push(0);
}

}  // namespace

Task<void> bridge(Scope scope, std::shared_ptr<const Config> config, Tunnel tunnel,
                  Message message) {
  co_return co_await bridgeWithLimits(std::move(scope), std::move(config), std::move(tunnel),
                                      std::move(message), kPeerEndCheck);
}

Task<void> bridgeInspected(Scope scope, std::shared_ptr<const Config> config, Tunnel tunnel,
                           Message message, std::shared_ptr<StreamInspector> inspector) {
  co_return co_await bridgeWithLimits(std::move(scope), std::move(config), std::move(tunnel),
                                      std::move(message), kPeerEndCheck, inspector.get());
}

Task<void> bridgeWithLimits(Scope scope, std::shared_ptr<const Config> config, Tunnel tunnel,
                            Message message, std::chrono::milliseconds peerEndCheck,
                            StreamInspector* inspector) {
  // Any refusal, 401 and 403 included, only ends this stream.
  auto headers = tunnelHeaders(config->Token);
  // A named local, not a temporary in the co_await: see docs/gcc12-coroutine-temporaries.md.
  std::string url = wsURL(config->Server, dataPath(message.ID));

  // A TCP target is dialled at the same time; nothing is written to it before the data
  // connection is open, and it is closed unused when that fails.
  std::shared_ptr<LocalDial> dial;
  Scope dialScope = scope.child();
  if (tunnel.Type != "udp") {
    asio::any_io_executor executor = co_await asio::this_coro::executor;
    dial = std::make_shared<LocalDial>(executor);
    spawn(executor, dialLocal(dialScope, tunnel.Target, dial));
  }
  auto opened = co_await ws::connect(std::move(url), std::move(headers), kDataSettings, scope);
  if (!opened) {
    logLine("stream: " + opened.error().message());
    if (dial) {
      dialScope.cancel();
      co_await dial->done.pop();
    }
    co_return;
  }
  std::shared_ptr<ws::Connection> data = std::move(*opened);
  DataCloser closeData{data};

  if (tunnel.Type == "udp") {
    co_await bridgeUDP(scope, data, tunnel.Target);
    co_return;
  }

  co_await dial->done.pop();
  if (!dial->result) co_return;  // the dial threw; it was logged
  Result<LocalConn>& dialled = *dial->result;
  if (!dialled) {
    logLine("local service " + tunnel.Target + ": " + dialled.error().message());
    co_return;
  }
  LocalConn local = std::move(*dialled);
  LocalCloser closeLocal{local};
  // Told of the stream's end when it goes, after both directions have ended.
  std::unique_ptr<StreamObserver> observer = inspector ? inspector->observe(tunnel) : nullptr;

  // Declared last, so that on the way out the scope is cancelled first, then the local
  // connection closed, then the data connection.
  Scope stream = scope.child();
  ScopeCanceller cancelStream{stream};
  // Closing makes the blocked reads and writes of both directions fail at once.
  Scope::Registration watcher = stream.onCancel([&data, &local] {
    data->close();
    local.close();
  });

  auto watch = std::make_shared<PeerEndWatch>(co_await asio::this_coro::executor, data, local,
                                              stream, peerEndCheck);
  if (!message.Preface.empty()) {
    std::optional<std::string> preface = base64Decode(message.Preface);
    if (!preface) co_return;
    watch->writeStarted();
    auto failed = co_await local.write(asio::buffer(*preface));
    watch->writeEnded();
    if (failed) co_return;
    if (observer) observer->toLocal(*preface);
  }

  if (observer) {
    Task<void> toLocal = copyToLocal(*data, local, *watch, ObserverTap{observer.get()});
    Task<void> toServer = copyToServer(local, *data, ObserverTap{observer.get()});
    co_await runBothDirections(stream, std::move(toLocal), std::move(toServer));
    co_return;
  }
  Task<void> toLocal = copyToLocal(*data, local, *watch, NoTap{});
  Task<void> toServer = copyToServer(local, *data, NoTap{});
  co_await runBothDirections(stream, std::move(toLocal), std::move(toServer));
}

}  // namespace vexlin
