#include "base/byte_stream.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/system/system_error.hpp>
#include <cerrno>
#include <exception>
#include <new>
#include <utility>
#include <vector>

namespace vexlin {

using tcp = asio::ip::tcp;

namespace {

// The most plaintext one SSL_write is given: its records leave in one send, and the ciphertext
// queue holds no more than this and the records' overhead.
constexpr std::size_t kTlsWriteChunk = 32768;

// The session reads ahead: each receive takes as much as has arrived and fits in its buffer,
// rather than a record header and then its body. Room for four whole records: one receive takes
// in what two 32768-byte reads give back.
constexpr long kTlsReadBuffer =
    4 * (SSL3_RT_HEADER_LENGTH + SSL3_RT_MAX_PLAIN_LENGTH + SSL3_RT_MAX_ENCRYPTED_OVERHEAD);

struct SslFree {
  void operator()(SSL* ssl) const { SSL_free(ssl); }
};

}  // namespace

// The TLS session over the stream's socket. OpenSSL reads the socket itself, without waiting,
// and writes its records to a queue of ciphertext that goes out in one send per write; the
// waits for the socket are Asio's. A read returns the plaintext of every whole record that has
// come, up to the buffer's size, and a write of up to kTlsWriteChunk bytes costs one send.
struct ByteStream::Tls {
  Tls(tcp::socket connection, asio::ssl::context& context, bool client);

  Task<ErrorCode> handshake();
  Task<std::pair<ErrorCode, std::size_t>> readSome(asio::mutable_buffer buffer);
  std::size_t readNow(asio::mutable_buffer buffer, ErrorCode& ec);
  // Counts the plaintext into `written` (if given) as its records leave.
  Task<ErrorCode> write(asio::const_buffer buffer, std::uint64_t* written);

  // Plaintext that has come, without waiting for more; `blocked` when the session needs bytes
  // that have not arrived. A failure after some bytes is kept for the next read.
  std::size_t take(asio::mutable_buffer buffer, ErrorCode& ec, bool& blocked);
  // Sends what the queue holds and the socket takes now.
  void sendNow(ErrorCode& ec);
  // Sends the whole queue; `plain` bytes of plaintext are counted into `written` as it goes.
  Task<ErrorCode> flush(std::uint64_t* written = nullptr, std::size_t plain = 0);
  bool queued() const { return sent < out.size(); }
  // The error a failed session call leaves (its result, SSL_get_error's answer).
  ErrorCode failure(int sslError);

  static BIO_METHOD* bioMethod();
  static int bioRead(BIO* bio, char* data, int size);
  static int bioWrite(BIO* bio, const char* data, int size);
  static long bioControl(BIO* bio, int command, long number, void* pointer);

  tcp::socket socket;
  std::unique_ptr<SSL, SslFree> ssl;
  std::vector<char> out;     // ciphertext for the peer ...
  std::size_t sent = 0;      // ... of which this much has been sent
  int socketError = 0;       // what the last failed receive met
  bool socketEnded = false;  // the last receive met the peer's end
  ErrorCode readFailure;     // kept for the read after the one that returned the bytes before it
};

BIO_METHOD* ByteStream::Tls::bioMethod() {
  static BIO_METHOD* method = [] {
    BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "vexlin socket");
    BIO_meth_set_read(m, &Tls::bioRead);
    BIO_meth_set_write(m, &Tls::bioWrite);
    BIO_meth_set_ctrl(m, &Tls::bioControl);
    BIO_meth_set_create(m, [](BIO* bio) {
      BIO_set_init(bio, 1);
      return 1;
    });
    return m;
  }();
  return method;
}

int ByteStream::Tls::bioRead(BIO* bio, char* data, int size) {
  BIO_clear_retry_flags(bio);
  auto* tls = static_cast<Tls*>(BIO_get_data(bio));
  for (;;) {
    const ssize_t n =
        ::recv(tls->socket.native_handle(), data, static_cast<std::size_t>(size), MSG_DONTWAIT);
    if (n >= 0) {
      tls->socketEnded = n == 0;
      return static_cast<int>(n);
    }
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      BIO_set_retry_read(bio);
    } else {
      tls->socketError = errno;
    }
    return -1;
  }
}

int ByteStream::Tls::bioWrite(BIO* bio, const char* data, int size) {
  BIO_clear_retry_flags(bio);
  auto* tls = static_cast<Tls*>(BIO_get_data(bio));
  try {
    tls->out.insert(tls->out.end(), data, data + size);
  } catch (const std::bad_alloc&) {
    return -1;  // the session fails the call
  }
  return size;
}

long ByteStream::Tls::bioControl(BIO* bio, int command, long, void*) {
  switch (command) {
    case BIO_CTRL_FLUSH:
      return 1;  // records are queued whole and sent by the stream: nothing to do here
    case BIO_CTRL_EOF:
      // The peer's end, which the session reports as an end without close_notify.
      return static_cast<Tls*>(BIO_get_data(bio))->socketEnded ? 1 : 0;
    default:
      return 0;
  }
}

ByteStream::Tls::Tls(tcp::socket connection, asio::ssl::context& context, bool client)
    : socket(std::move(connection)), ssl(SSL_new(context.native_handle())) {
  if (!ssl) {
    throw boost::system::system_error(
        ErrorCode(static_cast<int>(ERR_get_error()), asio::error::get_ssl_category()), "SSL_new");
  }
  BIO* bio = BIO_new(bioMethod());
  if (!bio) throw std::bad_alloc();
  BIO_set_data(bio, this);
  SSL_set_bio(ssl.get(), bio, bio);
  // Its buffers are given back whenever they are empty, so an idle connection holds none.
  SSL_set_mode(ssl.get(), SSL_MODE_RELEASE_BUFFERS | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  SSL_set_read_ahead(ssl.get(), 1);
  SSL_set_default_read_buffer_len(ssl.get(), kTlsReadBuffer);
  if (client) {
    SSL_set_connect_state(ssl.get());
  } else {
    SSL_set_accept_state(ssl.get());
  }
}

ByteStream::ErrorCode ByteStream::Tls::failure(int sslError) {
  // The error queue's first entry says what failed; the stream's errors are those Asio's TLS
  // stream gives, so that callers and messages stay as they were.
  const unsigned long code = ERR_get_error();
  const int socketFailed = std::exchange(socketError, 0);
  switch (sslError) {
    case SSL_ERROR_ZERO_RETURN:
      return asio::error::eof;  // the peer's close_notify
    case SSL_ERROR_SYSCALL:
      if (socketFailed != 0) return ErrorCode(socketFailed, boost::system::system_category());
      if (code != 0) return ErrorCode(static_cast<int>(code), asio::error::get_ssl_category());
      return asio::ssl::error::unspecified_system_error;
    case SSL_ERROR_SSL:
      // The connection ended without close_notify.
      if (ERR_GET_REASON(code) == SSL_R_UNEXPECTED_EOF_WHILE_READING) {
        return asio::ssl::error::stream_truncated;
      }
      if (code != 0) return ErrorCode(static_cast<int>(code), asio::error::get_ssl_category());
      return asio::ssl::error::unexpected_result;
    default:
      return asio::ssl::error::unexpected_result;
  }
}

void ByteStream::Tls::sendNow(ErrorCode& ec) {
  ec = ErrorCode();
  while (queued()) {
    const ssize_t n = ::send(socket.native_handle(), out.data() + sent, out.size() - sent,
                             MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) {
        ec = ErrorCode(errno, boost::system::system_category());
      }
      return;
    }
    sent += static_cast<std::size_t>(n);
  }
  // Emptied: the room is kept for the next write.
  out.clear();
  sent = 0;
}

Task<ByteStream::ErrorCode> ByteStream::Tls::flush(std::uint64_t* written, std::size_t plain) {
  // The plaintext is counted in proportion to its records' bytes sent, all of it once they are.
  const std::size_t first = sent;
  const std::size_t total = out.size() - sent;
  std::size_t counted = 0;
  auto count = [&](std::size_t done) {
    if (!written || total == 0) return;
    const std::size_t now = done >= total ? plain : plain * done / total;
    *written += now - counted;
    counted = now;
  };
  for (;;) {
    ErrorCode ec;
    sendNow(ec);
    if (ec) co_return ec;
    if (!queued()) break;
    count(sent - first);
    // (The queue only grows at its end while this waits, so `first` still marks our records.)
    auto [waitError] = co_await socket.async_wait(tcp::socket::wait_write, kAwait);
    if (waitError) co_return waitError;
  }
  count(total);
  co_return ErrorCode();
}

Task<ByteStream::ErrorCode> ByteStream::Tls::handshake() {
  for (;;) {
    ERR_clear_error();
    const int result = SSL_do_handshake(ssl.get());
    const int sslError = result == 1 ? SSL_ERROR_NONE : SSL_get_error(ssl.get(), result);
    const bool waits = sslError == SSL_ERROR_WANT_READ || sslError == SSL_ERROR_WANT_WRITE;
    const ErrorCode failed = sslError == SSL_ERROR_NONE || waits ? ErrorCode() : failure(sslError);
    // What the handshake wrote goes out first: its next flight, or the alert of a failure.
    const ErrorCode flushFailed = co_await flush();
    if (failed) co_return failed;
    if (flushFailed) co_return flushFailed;
    if (result == 1) co_return ErrorCode();
    auto [waitError] = co_await socket.async_wait(tcp::socket::wait_read, kAwait);
    if (waitError) co_return waitError;
  }
}

std::size_t ByteStream::Tls::take(asio::mutable_buffer buffer, ErrorCode& ec, bool& blocked) {
  ec = ErrorCode();
  blocked = false;
  if (readFailure) {
    ec = std::exchange(readFailure, ErrorCode());
    return 0;
  }
  auto* data = static_cast<char*>(buffer.data());
  std::size_t total = 0;
  while (total < buffer.size()) {
    ERR_clear_error();
    std::size_t got = 0;
    const int result = SSL_read_ex(ssl.get(), data + total, buffer.size() - total, &got);
    if (result == 1) {
      total += got;
      // One record per call: go on while whole or partial records are in the session's buffer;
      // the socket itself is read again only when nothing is left there.
      if (SSL_has_pending(ssl.get()) == 0) break;
      continue;
    }
    const int sslError = SSL_get_error(ssl.get(), result);
    if (sslError == SSL_ERROR_WANT_READ || sslError == SSL_ERROR_WANT_WRITE) {
      blocked = true;
      break;
    }
    const ErrorCode failed = failure(sslError);
    if (total == 0) {
      ec = failed;
    } else {
      readFailure = failed;
    }
    break;
  }
  return total;
}

Task<std::pair<ByteStream::ErrorCode, std::size_t>> ByteStream::Tls::readSome(
    asio::mutable_buffer buffer) {
  if (buffer.size() == 0) co_return std::pair{ErrorCode(), std::size_t{0}};
  for (;;) {
    ErrorCode ec;
    bool blocked = false;
    const std::size_t n = take(buffer, ec, blocked);
    // A read may have written too (an answer to a key update or renegotiation, an alert).
    if (queued()) {
      const ErrorCode flushFailed = co_await flush();
      if (flushFailed && !ec && n == 0) ec = flushFailed;
    }
    if (n > 0 || ec) co_return std::pair{ec, n};
    auto [waitError] = co_await socket.async_wait(tcp::socket::wait_read, kAwait);
    if (waitError) co_return std::pair{waitError, std::size_t{0}};
  }
}

std::size_t ByteStream::Tls::readNow(asio::mutable_buffer buffer, ErrorCode& ec) {
  bool blocked = false;
  const std::size_t n = take(buffer, ec, blocked);
  if (queued()) {
    // Whatever the socket does not take now goes with the next write or read.
    ErrorCode ignored;
    sendNow(ignored);
  }
  return n;
}

Task<ByteStream::ErrorCode> ByteStream::Tls::write(asio::const_buffer buffer,
                                                   std::uint64_t* written) {
  while (buffer.size() > 0) {
    const std::size_t chunk = std::min(buffer.size(), kTlsWriteChunk);
    ERR_clear_error();
    std::size_t n = 0;
    const int result = SSL_write_ex(ssl.get(), buffer.data(), chunk, &n);
    if (result != 1) {
      const int sslError = SSL_get_error(ssl.get(), result);
      if (sslError == SSL_ERROR_WANT_READ) {
        // A renegotiation the peer started must go on before any more data.
        const ErrorCode flushFailed = co_await flush();
        if (flushFailed) co_return flushFailed;
        auto [waitError] = co_await socket.async_wait(tcp::socket::wait_read, kAwait);
        if (waitError) co_return waitError;
        continue;
      }
      const ErrorCode failed = failure(sslError);
      ErrorCode ignored;
      sendNow(ignored);  // an alert, if the session made one
      co_return failed;
    }
    buffer += n;
    const ErrorCode flushFailed = co_await flush(written, n);
    if (flushFailed) co_return flushFailed;
  }
  co_return ErrorCode();
}

ByteStream::ByteStream(tcp::socket socket) : plain_(std::move(socket)) {}

ByteStream::ByteStream(std::unique_ptr<Tls> tls) : tls_(std::move(tls)) {}

ByteStream ByteStream::tlsClient(tcp::socket socket, asio::ssl::context& context) {
  return ByteStream(std::make_unique<Tls>(std::move(socket), context, true));
}

ByteStream ByteStream::tlsServer(tcp::socket socket, asio::ssl::context& context) {
  return ByteStream(std::make_unique<Tls>(std::move(socket), context, false));
}

ByteStream::ByteStream(ByteStream&&) noexcept = default;
ByteStream& ByteStream::operator=(ByteStream&&) noexcept = default;
ByteStream::~ByteStream() = default;

tcp::socket& ByteStream::tlsSocket() { return tls_->socket; }

ssl_st* ByteStream::tlsSession() { return tls_ ? tls_->ssl.get() : nullptr; }

Task<ByteStream::ErrorCode> ByteStream::handshake() {
  if (!tls_) co_return ErrorCode();
  co_return co_await tls_->handshake();
}

namespace {

// Hands a TLS operation's result to the AsyncStream caller's handler, on that handler's executor.
struct Deliver {
  asio::any_completion_handler<void(ByteStream::ErrorCode, std::size_t)> handler;
  asio::any_io_executor fallback;
  void operator()(std::exception_ptr failed, std::pair<ByteStream::ErrorCode, std::size_t> result) {
    if (failed) result = {asio::error::no_memory, 0};
    auto executor = asio::get_associated_executor(handler, fallback);
    asio::dispatch(executor, [h = std::move(handler), result]() mutable {
      std::move(h)(result.first, result.second);
    });
  }
};

Task<std::pair<ByteStream::ErrorCode, std::size_t>> writeSomeOf(Task<ByteStream::ErrorCode> write,
                                                                std::size_t size) {
  const ByteStream::ErrorCode ec = co_await std::move(write);
  co_return std::pair{ec, ec ? std::size_t{0} : size};
}

}  // namespace

void ByteStream::tlsReadSome(asio::mutable_buffer buffer, Handler handler) {
  auto executor = tls_->socket.get_executor();
  asio::co_spawn(executor, tls_->readSome(buffer), Deliver{std::move(handler), executor});
}

void ByteStream::tlsWriteSome(asio::const_buffer buffer, Handler handler) {
  // All of it, as one or more records (a write_some may take less; this one never does).
  auto executor = tls_->socket.get_executor();
  Task<ErrorCode> write = tls_->write(buffer, nullptr);
  asio::co_spawn(executor, writeSomeOf(std::move(write), buffer.size()),
                 Deliver{std::move(handler), executor});
}

Task<std::pair<ByteStream::ErrorCode, std::size_t>> ByteStream::readSome(
    asio::mutable_buffer buffer) {
  if (tls_) co_return co_await tls_->readSome(buffer);
  auto [ec, n] = co_await plain_->async_read_some(buffer, kAwait);
  co_return std::pair{ec, n};
}

bool ByteStream::endedWithoutCloseNotify(const ErrorCode& ec) {
  return ec == asio::ssl::error::stream_truncated;
}

bool ByteStream::makeNonBlocking(ErrorCode& ec) {
  ec = ErrorCode();
  if (tls_ || !plain_) return false;
  if (!nonBlocking_) {
    // A synchronous read or write must never block the loop. A socket dialled by the client is
    // non-blocking already (no system call to ask).
    if (!plain_->non_blocking()) plain_->non_blocking(true, ec);
    if (ec) return false;
    nonBlocking_ = true;
  }
  return true;
}

std::size_t ByteStream::readNow(asio::mutable_buffer buffer, ErrorCode& ec) {
  if (tls_) {
    ec = ErrorCode();
    return buffer.size() == 0 ? 0 : tls_->readNow(buffer, ec);
  }
  if (!makeNonBlocking(ec)) return 0;
  const std::size_t n = plain_->read_some(buffer, ec);
  if (ec == asio::error::would_block || ec == asio::error::try_again) ec = ErrorCode();
  return n;
}

std::size_t ByteStream::writeNow(asio::const_buffer buffer, ErrorCode& ec) {
  if (buffer.size() == 0 || !makeNonBlocking(ec)) return 0;
  const std::size_t n = plain_->write_some(buffer, ec);
  if (ec == asio::error::would_block || ec == asio::error::try_again) ec = ErrorCode();
  written_ += n;
  return n;
}

Task<ByteStream::ErrorCode> ByteStream::write(asio::const_buffer buffer) {
  if (tls_) co_return co_await tls_->write(buffer, &written_);
  // What a plain connection takes at once goes without a turn of the loop; only the rest waits.
  ErrorCode failed;
  buffer += writeNow(buffer, failed);
  if (failed) co_return failed;
  while (buffer.size() > 0) {
    auto [ec, n] = co_await plain_->async_write_some(buffer, kAwait);
    written_ += n;
    buffer += n;
    if (ec) co_return ec;
  }
  co_return ErrorCode();
}

bool ByteStream::peerEnded() {
  if (!plain_ && !tls_) return true;
  tcp::socket& s = socket();
  if (!s.is_open()) return true;
  // The kernel reports the peer's end (RDHUP) even with unread bytes queued before it, which a
  // read can't see until they have been consumed.
  pollfd watched{.fd = s.native_handle(), .events = POLLRDHUP};
  return ::poll(&watched, 1, 0) == 1 && (watched.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
}

void ByteStream::close() {
  if (!plain_ && !tls_) return;
  ErrorCode ignored;
  socket().close(ignored);
}

}  // namespace vexlin
