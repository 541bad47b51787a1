#include "tunnel/bridge.h"

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <cstddef>
#include <exception>
#include <memory>
#include <optional>
#include <tuple>

#include "base/base64.h"
#include "base/completion.h"
#include "base/directions.h"
#include "base/log.h"
#include "net/dial.h"
#include "net/keep_alive.h"
#include "net/websocket.h"
#include "tunnel/bridge_udp.h"
#include "tunnel/dial_target.h"
#include "tunnel/peer_end_watch.h"
#include "tunnel/protocol.h"

namespace vexlin {

namespace {

// Each local read becomes one message, and a message of this size fits one frame.
constexpr std::size_t kChunk = 32768;

// The data connection gets its keep-alive from the stream, once the stream is old enough to
// idle (a udp stream's at once).
const ws::Settings kDataSettings{
    .readBufferSize = kChunk, .writeBufferSize = kChunk, .keepAlive = std::nullopt};

// Sets keep-alive on a stream's two connections once the stream has lived `age`, unless it
// ended before. On the stream's loop; the connections must outlive it.
class LaterKeepAlive {
 public:
  LaterKeepAlive(asio::any_io_executor executor, std::chrono::milliseconds age,
                 ws::Connection& data, LocalConn& local)
      : timer_(executor, age), live_(std::make_shared<bool>(true)) {
    timer_.async_wait([live = live_, &data, &local](boost::system::error_code ec) {
      if (ec || !*live) return;
      net::setKeepAlive(data.tcpHandle(), net::KeepAlive{});
      net::setKeepAlive(local.socket(), localKeepAlive(local.isTls()));
    });
  }
  ~LaterKeepAlive() {
    *live_ = false;  // a wait that has already completed must not touch the connections
    timer_.cancel();
  }
  LaterKeepAlive(const LaterKeepAlive&) = delete;
  LaterKeepAlive& operator=(const LaterKeepAlive&) = delete;

 private:
  asio::steady_timer timer_;
  std::shared_ptr<bool> live_;
};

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
      watch.writeStarted();
      auto failed = co_await local.write(*got);
      watch.writeEnded();
      if (failed) co_return;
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

// A local target's host name looked up while the data connection opens. The lookup contacts
// nothing but the name service: the local service itself is dialled only once the data
// connection is open, and the lookup's time limit starts then too, as the dial's does.
struct TargetLookup {
  TargetLookup(asio::any_io_executor executor, TargetDial dial, const Scope& parent)
      : dial(std::move(dial)),
        scope(parent.child()),
        guard(executor, net::Clock::time_point::max(), scope),
        done(executor, 1) {}
  TargetDial dial;
  Scope scope;  // cancelled when the data connection fails
  net::AttemptGuard guard;
  std::optional<Error> failed;
  bool threw = false;
  CompletionQueue<int> done;
};

Task<void> lookUpLocal(std::shared_ptr<TargetLookup> lookup) {
  try {
    lookup->failed = co_await lookUpTarget(lookup->dial, lookup->guard);
  } catch (...) {
    logEscapedException(std::current_exception());
    lookup->threw = true;
  }
  lookup->done.push(0);
}

// Dials the local service once the data connection is open, after the lookup that ran meanwhile
// (if any); the dial's time limit, that lookup's rest included, counts from now. Nothing when the
// lookup threw (it was logged).
Task<std::optional<Result<LocalConn>>> dialLocal(Result<TargetDial>& read, TargetLookup* lookup,
                                                 Scope scope) {
  // Keep-alive comes with the stream's age (LaterKeepAlive).
  constexpr bool kKeepAliveNow = false;
  const auto deadline = net::Clock::now() + kTargetDialLimit;
  TargetDial* dial = nullptr;
  if (lookup) {
    if (lookup->done.size() == 0) lookup->guard.setDeadline(deadline);
    co_await lookup->done.pop();
    if (lookup->threw) co_return std::nullopt;
    if (lookup->failed) co_return Result<LocalConn>(std::unexpected(std::move(*lookup->failed)));
    dial = &lookup->dial;
  } else {
    if (!read) co_return Result<LocalConn>(std::unexpected(std::move(read.error())));
    dial = &*read;
  }
  dial->deadline = deadline;
  co_return co_await connectTarget(*dial, std::move(scope), kKeepAliveNow);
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
                            StreamInspector* inspector, std::chrono::milliseconds keepAliveAge) {
  // Any refusal, 401 and 403 included, only ends this stream.
  auto headers = tunnelHeaders(config->Token);
  // A named local, not a temporary in the co_await: see docs/gcc12-coroutine-temporaries.md.
  std::string url = wsURL(config->Server, dataPath(message.ID));

  // The target is read now and a host name looked up while the data connection opens; a target
  // that names no service is only reported once the data connection is open, as is a failed
  // lookup. A failed data connection leaves the local service untouched.
  const bool udp = tunnel.Type == "udp";
  // (A udp stream's datagram target is read by its own bridge; this reading goes unused.)
  Result<TargetDial> read = readTarget(tunnel.Target);
  std::shared_ptr<TargetLookup> lookup;
  if (!udp && read && read->endpoints.empty()) {
    asio::any_io_executor executor = co_await asio::this_coro::executor;
    lookup = std::make_shared<TargetLookup>(executor, std::move(*read), scope);
    spawn(executor, lookUpLocal(lookup));
  }
  auto opened = co_await ws::connect(std::move(url), std::move(headers), kDataSettings, scope);
  if (!opened) {
    logLine("stream: " + opened.error().message());
    if (lookup) {
      lookup->scope.cancel();
      co_await lookup->done.pop();
    }
    co_return;
  }
  std::shared_ptr<ws::Connection> data = std::move(*opened);
  DataCloser closeData{data};

  if (udp) {
    net::setKeepAlive(data->tcpHandle(), net::KeepAlive{});
    co_await bridgeUDP(scope, data, tunnel.Target);
    co_return;
  }

  std::optional<Result<LocalConn>> dialled = co_await dialLocal(read, lookup.get(), scope);
  if (!dialled) co_return;
  if (!*dialled) {
    logLine("local service " + tunnel.Target + ": " + dialled->error().message());
    co_return;
  }
  LocalConn local = std::move(**dialled);
  LocalCloser closeLocal{local};
  // Told of the stream's end when it goes, after both directions have ended.
  std::unique_ptr<StreamObserver> observer = inspector ? inspector->observe(tunnel) : nullptr;

  asio::any_io_executor executor = co_await asio::this_coro::executor;
  LaterKeepAlive keepAlive(executor, keepAliveAge, *data, local);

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
