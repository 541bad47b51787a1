#pragma once

// Dialling shared by the WebSocket client and the stream bridge: name resolution, TCP connect and
// TLS client handshake, each bounded by a deadline and abortable by a cancellation scope.
//
// Time limits and cancellation work by closing the socket: a pending connect or handshake then
// fails at once. Name resolution runs on the worker pool (getaddrinfo cannot be interrupted); an
// abandoned lookup's late result is dropped and holds nothing up.

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/system/error_code.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/asio.h"
#include "base/byte_stream.h"
#include "base/error.h"
#include "base/scope.h"
#include "net/keep_alive.h"

namespace vexlin::net {

using Clock = std::chrono::steady_clock;

// Bounds one connection attempt by a deadline and a scope: a child scope of the caller's that a
// Deadline cancels. When either ends the attempt, it runs the current closer (which closes the
// socket, so the pending operation fails at once) and tells why. Lives on the attempting
// coroutine's frame; on the loop only.
class AttemptGuard {
 public:
  AttemptGuard(asio::any_io_executor executor, Clock::time_point deadline, Scope scope);
  ~AttemptGuard();
  AttemptGuard(const AttemptGuard&) = delete;
  AttemptGuard& operator=(const AttemptGuard&) = delete;

  // What to close when the attempt is cut short; runs at once if it already is.
  void setCloser(std::function<void()> close);
  void clearCloser();

  // True once the deadline passed or the scope was cancelled.
  bool ended() const;

  // Moves the deadline; the earlier one no longer counts. Only before the attempt has ended.
  void setDeadline(Clock::time_point deadline);

  // The error for an operation that failed with ec: after the deadline "Connection timed out",
  // after cancellation "Operation canceled" (the socket layer's texts), otherwise ec's text.
  Error failure(const boost::system::error_code& ec) const;
  // The error for the reason the attempt ended; only when ended().
  Error endedError() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
  Scope::Registration registration_;
};

// True for an IPv4 or IPv6 address literal (without brackets), which needs no resolution.
bool isIpLiteral(std::string_view host);

// Resolves host (a name or an IP literal without brackets) and port (a number or a service
// name) for Protocol (asio::ip::tcp or asio::ip::udp) on the worker pool, within the guard's
// deadline and scope: the addresses in the resolver's order, never none. An IP literal with a
// numeric port needs no lookup. Errors carry the resolver layer's own text, or the guard's.
template <class Protocol>
Task<Result<std::vector<typename Protocol::endpoint>>> resolve(std::string host, std::string port,
                                                               AttemptGuard& guard);
extern template Task<Result<std::vector<asio::ip::tcp::endpoint>>> resolve<asio::ip::tcp>(
    std::string, std::string, AttemptGuard&);
extern template Task<Result<std::vector<asio::ip::udp::endpoint>>> resolve<asio::ip::udp>(
    std::string, std::string, AttemptGuard&);

// The address of host (without brackets) and port when host is an IP literal and port a number
// up to 65535, which needs no lookup; nullopt otherwise.
std::optional<asio::ip::tcp::endpoint> literalEndpoint(std::string_view host,
                                                       std::string_view port);

// Connects to the first of the addresses that accepts, within the guard's deadline and scope.
// The socket has no-delay on and the given keep-alive (none: the caller sets it later, if the
// connection lives long enough to idle). Errors carry the socket layer's own text, or the
// guard's.
Task<Result<asio::ip::tcp::socket>> connectTcp(
    const std::vector<asio::ip::tcp::endpoint>& endpoints, std::optional<KeepAlive> keepAlive,
    AttemptGuard& guard);

// Resolves host (a name or an IP literal without brackets) and connects to the first address
// that accepts, before the deadline. The socket has no-delay on and the given keep-alive.
// Errors carry the socket or resolver layer's own text.
Task<Result<asio::ip::tcp::socket>> dialTcp(std::string host, std::string port, KeepAlive keepAlive,
                                            Clock::time_point deadline, Scope scope);

// The TLS client settings every connection shares: TLS 1.2 at least, the system's trust store
// (OpenSSL's default paths, which honour SSL_CERT_FILE and SSL_CERT_DIR), no client
// certificate, no application protocols.
asio::ssl::context& clientTlsContext();

// Runs a TLS client handshake over socket before the deadline. serverName is the host without
// port and brackets: sent as SNI unless it is an IP literal, and always verified against the
// certificate along with the chain. On failure the socket is closed and the error carries the
// TLS layer's text.
Task<Result<ByteStream>> tlsHandshake(asio::ip::tcp::socket socket, std::string serverName,
                                      Clock::time_point deadline, Scope scope);
// The same within an attempt's guard (one deadline over a connect and its handshake).
Task<Result<ByteStream>> tlsHandshake(asio::ip::tcp::socket socket, std::string serverName,
                                      AttemptGuard& guard);

}  // namespace vexlin::net
