#pragma once

// One connection's bytes, plain TCP or TLS over TCP, behind one type: the client's data and local
// connections and every connection of the server. It is an Asio AsyncStream (so Beast's HTTP and
// WebSocket code runs over it) and offers the coroutine forms the relays use.
//
// Only byte_stream.cc compiles the TLS layer: a plain stream calls its socket directly, a TLS
// stream goes through its session (OpenSSL reading the socket and writing a queue of records that
// leaves in one send per write) and, for the AsyncStream operations, one type-erased call each.

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <utility>

#include "base/asio.h"

namespace boost::asio::ssl {
class context;
}
struct ssl_st;

namespace vexlin {

class ByteStream {
 public:
  using executor_type = asio::any_io_executor;
  using ErrorCode = boost::system::error_code;

  // A plain connection.
  explicit ByteStream(asio::ip::tcp::socket socket);
  // A connection that speaks TLS, in the client or the server role, once handshake() has
  // succeeded. The context is needed only here: the session holds a reference of its own to
  // OpenSSL's context.
  static ByteStream tlsClient(asio::ip::tcp::socket socket, asio::ssl::context& context);
  static ByteStream tlsServer(asio::ip::tcp::socket socket, asio::ssl::context& context);

  ByteStream(ByteStream&&) noexcept;
  ByteStream& operator=(ByteStream&&) noexcept;
  ~ByteStream();

  bool isTls() const { return tls_ != nullptr; }
  // The TCP connection under the stream.
  asio::ip::tcp::socket& socket() { return plain_ ? *plain_ : tlsSocket(); }
  executor_type get_executor() { return socket().get_executor(); }
  // The TLS session, for its settings before the handshake (server name, verification); null
  // for a plain connection.
  ssl_st* tlsSession();

  // The TLS handshake in the stream's role; nothing for a plain connection. A failed handshake
  // leaves the connection open: the caller closes it.
  Task<ErrorCode> handshake();

  // Reads what is available, at most the buffer's size (for TLS, the plaintext of every record
  // that has come whole, as far as it fits). Bytes may come with an error. The TLS layer reports
  // the TCP connection ending without close_notify as asio::ssl::error::stream_truncated;
  // endedWithoutCloseNotify tells it.
  Task<std::pair<ErrorCode, std::size_t>> readSome(asio::mutable_buffer buffer);
  static bool endedWithoutCloseNotify(const ErrorCode& ec);

  // Reads what has already arrived, at most the buffer's size, without waiting: 0 when nothing
  // has (ec clear). For TLS, the plaintext of the records that have come whole.
  std::size_t readNow(asio::mutable_buffer buffer, ErrorCode& ec);

  // Writes the whole buffer: first what a plain connection takes at once (writeNow), so that a
  // write that goes through whole costs no turn of the event loop; only the rest waits.
  Task<ErrorCode> write(asio::const_buffer buffer);

  // Writes what the connection takes at once, without waiting: 0 when it takes nothing now
  // (ec clear), and always 0 for TLS.
  std::size_t writeNow(asio::const_buffer buffer, ErrorCode& ec);

  // Bytes handed to the connection by write() so far, counted as they go (a write in progress
  // included): shows whether a blocked write is moving at all.
  std::uint64_t bytesWritten() const { return written_; }

  // True once the peer has ended its side of the connection (or the connection failed or was
  // closed), even while bytes it sent before are still unread. Never waits.
  bool peerEnded();

  // Ends the connection at once, without a TLS close_notify: pending reads and writes fail.
  // From any task, any number of times.
  void close();

  // The AsyncReadStream and AsyncWriteStream operations. TLS reads and writes take the first
  // non-empty buffer of the sequence, as Asio's TLS stream does; a TLS write_some writes it all.
  template <class Buffers, class Token>
  auto async_read_some(const Buffers& buffers, Token&& token) {
    return asio::async_initiate<Token, void(ErrorCode, std::size_t)>(
        [this](auto handler, const Buffers& b) {
          if (plain_)
            plain_->async_read_some(b, std::move(handler));
          else
            tlsReadSome(first<asio::mutable_buffer>(b), Handler(std::move(handler)));
        },
        token, buffers);
  }

  template <class Buffers, class Token>
  auto async_write_some(const Buffers& buffers, Token&& token) {
    return asio::async_initiate<Token, void(ErrorCode, std::size_t)>(
        [this](auto handler, const Buffers& b) {
          if (plain_)
            plain_->async_write_some(b, std::move(handler));
          else
            tlsWriteSome(first<asio::const_buffer>(b), Handler(std::move(handler)));
        },
        token, buffers);
  }

 private:
  struct Tls;
  using Handler = asio::any_completion_handler<void(ErrorCode, std::size_t)>;

  explicit ByteStream(std::unique_ptr<Tls> tls);
  asio::ip::tcp::socket& tlsSocket();
  // Puts a plain socket in non-blocking mode for the synchronous calls; false for TLS.
  bool makeNonBlocking(ErrorCode& ec);
  void tlsReadSome(asio::mutable_buffer buffer, Handler handler);
  void tlsWriteSome(asio::const_buffer buffer, Handler handler);

  template <class Buffer, class Buffers>
  static Buffer first(const Buffers& buffers) {
    for (auto it = asio::buffer_sequence_begin(buffers); it != asio::buffer_sequence_end(buffers);
         ++it) {
      Buffer buffer(*it);
      if (buffer.size() != 0) return buffer;
    }
    return Buffer();
  }

  std::optional<asio::ip::tcp::socket> plain_;
  std::unique_ptr<Tls> tls_;
  std::uint64_t written_ = 0;
  bool nonBlocking_ = false;
};

}  // namespace vexlin
