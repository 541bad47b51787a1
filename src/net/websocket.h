#pragma once

// The client side of RFC 6455 over TCP or TLS, as the tunnel service speaks it: no extensions,
// no subprotocols, no proxy, no cookies; the client never pings and never starts a closing
// handshake (it ends a connection by closing the network connection).

#include <boost/asio/buffer.hpp>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/asio.h"
#include "base/error.h"
#include "base/scope.h"
#include "net/keep_alive.h"
#include "net/transport.h"

namespace vexlin::ws {

struct Settings {
  std::size_t readBufferSize = 4096;
  std::size_t writeBufferSize = 4096;  // largest frame payload sent; longer messages are split
  // Time to open a connection: dial, TLS and the upgrade exchange together.
  std::chrono::steady_clock::duration handshakeLimit = std::chrono::seconds(10);
  // Replies written from inside a read (pongs, close frames) must go out within this time.
  std::chrono::steady_clock::duration controlWriteLimit = std::chrono::seconds(1);
  // Keep-alive on the TCP connection from the start; none: the caller sets it (on tcpHandle())
  // once the connection has lived long enough to idle.
  std::optional<net::KeepAlive> keepAlive = net::KeepAlive{};
};

enum class Kind { text, binary };

// One open connection, held by std::shared_ptr. At most one task reads and at most one task
// writes at a time; control frames (pongs, close answers) written from inside a read are
// serialised with the writer's frames, so frames never interleave. A failed read leaves the
// connection unusable: every later read gives the same error.
//
// Read errors: a received close frame is an Error with close() set and the text
// "websocket: close <code>[ (<name>)][: <text>]"; the server ending the byte stream is the close
// error 1006 "unexpected EOF"; protocol faults read "websocket: <reasons>"; a message beyond the
// read limit "websocket: read limit exceeded"; anything else the network layer's own text.
class Connection {
 public:
  virtual ~Connection() = default;

  // Writes one message: one frame when it fits the write buffer, else a first text or binary
  // frame followed by continuation frames, only the last one final. Each frame gets a fresh mask.
  virtual Task<Status> write(Kind kind, asio::const_buffer payload) = 0;

  // Starts reading the next data message and gives its kind; its bytes then come from readSome.
  // Whatever is left of the previous message is skipped. Control frames are handled here.
  virtual Task<Result<Kind>> nextMessage() = 0;

  // Reads bytes of the current message as they arrive, at most the buffer's size; 0 means the
  // message has ended (or no message was started). Never waits for a whole message.
  virtual Task<Result<std::size_t>> readSome(asio::mutable_buffer buffer) = 0;

  // Like readSome, but gives the bytes where they lie in the connection's own read buffer
  // instead of copying them: at most the read buffer size, valid until the next call on the
  // connection. Empty means the message has ended (or no message was started).
  virtual Task<Result<asio::const_buffer>> readSomeInPlace() = 0;

  // Reads one whole message, bounded by the read limit.
  virtual Task<Result<std::pair<Kind, std::string>>> readMessage() = 0;

  // Largest incoming message in bytes; 0 for none. A longer message makes the client send a
  // close frame 1009 and fails the read with "websocket: read limit exceeded".
  virtual void setReadLimit(std::int64_t bytes) = 0;

  // Closes the network connection at once, without a close frame. Any task, any number of times;
  // a blocked read or write then fails.
  virtual void close() = 0;

  // True once the server has ended the byte stream (or it failed or was closed), even while
  // frames it sent before are still unread: lets a task that has stopped reading notice the end.
  // Never waits.
  virtual bool peerEnded() const = 0;

  // The descriptor of the TCP connection underneath, for its socket options; -1 when there is
  // none or it was closed.
  virtual int tcpHandle() const { return -1; }
};

// Opens a connection to a ws:// or wss:// URL: resolution, TCP connect (no-delay, and keep-alive
// 15 s / 15 s / 9 probes unless the settings leave it to the caller), TLS for wss, and the upgrade
// exchange, all within 10 s. Cancelling the scope aborts the attempt at once. headers are extra
// request headers (here Authorization). A refused upgrade fails with "websocket: bad handshake" and
// answer() set (status, headers, the first 1024 body bytes); other failures carry the socket, TLS
// or HTTP layer's text.
Task<Result<std::shared_ptr<Connection>>> connect(
    std::string url, std::vector<std::pair<std::string, std::string>> headers, Settings settings,
    Scope scope);

// A connection over an already upgraded byte stream; pending holds bytes that arrived after the
// upgrade answer (the first frame bytes). Used by connect, tests and the fuzzer.
std::shared_ptr<Connection> makeConnection(asio::any_io_executor executor,
                                           std::unique_ptr<net::Transport> transport,
                                           Settings settings, std::string pending);

}  // namespace vexlin::ws
