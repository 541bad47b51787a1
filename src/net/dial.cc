#include "net/dial.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/socket_base.hpp>
#include <boost/asio/steady_timer.hpp>
#include <cerrno>
#include <optional>
#include <utility>
#include <vector>

#include "base/deadline.h"
#include "base/text.h"
#include "base/worker_pool.h"

namespace vexlin::net {

using tcp = asio::ip::tcp;
using boost::system::error_code;

// Shared with the cancel callback, which may run after the guard is gone.
struct AttemptGuard::State {
  Scope attempt;  // a child of the caller's scope, cancelled by the deadline too
  std::optional<Deadline> limit;
  std::function<void()> closer;
};

AttemptGuard::AttemptGuard(asio::any_io_executor executor, Clock::time_point deadline, Scope scope)
    : state_(std::make_shared<State>()) {
  state_->attempt = scope.child();
  std::weak_ptr<State> weak = state_;
  registration_ = state_->attempt.onCancel([weak] {
    auto state = weak.lock();
    if (!state) return;
    if (auto close = std::move(state->closer)) close();
  });
  state_->limit.emplace(std::move(executor), state_->attempt, deadline);
}

AttemptGuard::~AttemptGuard() {
  state_->closer = nullptr;
  state_->limit.reset();
}

void AttemptGuard::setCloser(std::function<void()> close) {
  if (ended()) {
    close();
    return;
  }
  state_->closer = std::move(close);
}

void AttemptGuard::clearCloser() { state_->closer = nullptr; }

bool AttemptGuard::ended() const { return state_->attempt.cancelled(); }

void AttemptGuard::setDeadline(Clock::time_point deadline) {
  if (!ended()) state_->limit->arm(deadline);
}

Error AttemptGuard::endedError() const {
  if (state_->limit->expired()) {
    return Error(asio::error::make_error_code(asio::error::timed_out).message());
  }
  return Error(asio::error::make_error_code(asio::error::operation_aborted).message());
}

Error AttemptGuard::failure(const error_code& ec) const {
  if (ended()) return endedError();
  return Error(ec.message());
}

bool isIpLiteral(std::string_view host) {
  error_code ec;
  asio::ip::make_address(std::string(host), ec);
  return !ec;
}

namespace {

// The port as a number when it is all digits (65536 for any beyond five digits); nullopt for a
// service name.
std::optional<unsigned long> portNumber(std::string_view port) {
  if (port.empty() || !allDigits(port)) return std::nullopt;
  return port.size() > 5 ? 65536 : std::stoul(std::string(port));
}

}  // namespace

std::optional<tcp::endpoint> literalEndpoint(std::string_view host, std::string_view port) {
  std::optional<unsigned long> number = portNumber(port);
  if (!number || *number > 65535) return std::nullopt;
  error_code ec;
  auto address = asio::ip::make_address(std::string(host), ec);
  if (ec) return std::nullopt;
  return tcp::endpoint(address, static_cast<unsigned short>(*number));
}

namespace {

// One blocking name lookup, on a worker of the pool.
template <class Protocol>
std::pair<error_code, std::vector<typename Protocol::endpoint>> lookUp(const std::string& host,
                                                                       const std::string& port) {
  requireOffLoop("getaddrinfo");
  asio::io_context context;
  typename Protocol::resolver resolver(context);
  error_code ec;
  auto results = resolver.resolve(host, port, ec);
  std::vector<typename Protocol::endpoint> endpoints;
  for (const auto& entry : results) endpoints.push_back(entry.endpoint());
  return {ec, std::move(endpoints)};
}

}  // namespace

template <class Protocol>
Task<Result<std::vector<typename Protocol::endpoint>>> resolve(std::string host, std::string port,
                                                               AttemptGuard& guard) {
  using Endpoint = typename Protocol::endpoint;
  if (guard.ended()) co_return std::unexpected(guard.endedError());
  // The resolver would take the number modulo 65536 and connect somewhere else.
  if (std::optional<unsigned long> number = portNumber(port); number && *number > 65535) {
    co_return std::unexpected(Error("address " + port + ": invalid port"));
  }
  // Literal addresses with numeric ports need no lookup.
  if (std::optional<tcp::endpoint> literal = literalEndpoint(host, port)) {
    co_return std::vector<Endpoint>{Endpoint(literal->address(), literal->port())};
  }

  // The lookup cannot be interrupted: when the attempt ends first, the wait ends at once and the
  // lookup's late result is dropped.
  Scope waiting;
  guard.setCloser([waiting] { waiting.cancel(); });
  auto job = [host = std::move(host), port = std::move(port)] {
    return lookUp<Protocol>(host, port);
  };
  auto found = co_await offload(std::move(job), waiting);
  guard.clearCloser();
  if (guard.ended() || !found) co_return std::unexpected(guard.endedError());
  auto& [lookupError, endpoints] = *found;
  if (lookupError) co_return std::unexpected(Error(lookupError.message()));
  if (endpoints.empty()) {
    co_return std::unexpected(
        Error(asio::error::make_error_code(asio::error::host_not_found).message()));
  }
  co_return std::move(endpoints);
}

template Task<Result<std::vector<tcp::endpoint>>> resolve<tcp>(std::string, std::string,
                                                               AttemptGuard&);
template Task<Result<std::vector<asio::ip::udp::endpoint>>> resolve<asio::ip::udp>(std::string,
                                                                                   std::string,
                                                                                   AttemptGuard&);

namespace {

// A non-blocking connect: waits for the socket to become writable and reads the outcome, without
// the extra poll Asio's async_connect makes to rule out a spurious wake-up (a wake-up here is the
// connect's own: nothing else waits on a socket that is still connecting).
Task<error_code> connectSocket(tcp::socket& socket, const tcp::endpoint& endpoint) {
  if (::connect(socket.native_handle(), endpoint.data(), endpoint.size()) == 0) {
    co_return error_code();
  }
  if (errno != EINPROGRESS && errno != EINTR) {
    co_return error_code(errno, asio::error::get_system_category());
  }
  auto [waited] = co_await socket.async_wait(tcp::socket::wait_write, kAwait);
  if (waited) co_return waited;
  int failure = 0;
  socklen_t size = sizeof failure;
  if (::getsockopt(socket.native_handle(), SOL_SOCKET, SO_ERROR, &failure, &size) != 0) {
    failure = errno;
  }
  co_return error_code(failure, asio::error::get_system_category());
}

void setOptions(tcp::socket& socket, const std::optional<KeepAlive>& keepAlive) {
  error_code ignored;
  socket.set_option(tcp::no_delay(true), ignored);
  if (keepAlive) setKeepAlive(socket, *keepAlive);
}

}  // namespace

Task<Result<tcp::socket>> dialTcp(std::string host, std::string port, KeepAlive keepAlive,
                                  Clock::time_point deadline, Scope scope) {
  auto executor = co_await asio::this_coro::executor;
  AttemptGuard guard(executor, deadline, scope);
  if (guard.ended()) co_return std::unexpected(guard.endedError());

  auto endpoints = co_await resolve<tcp>(std::move(host), std::move(port), guard);
  if (!endpoints) co_return std::unexpected(endpoints.error());
  co_return co_await connectTcp(*endpoints, keepAlive, guard);
}

Task<Result<tcp::socket>> connectTcp(const std::vector<tcp::endpoint>& endpoints,
                                     std::optional<KeepAlive> keepAlive, AttemptGuard& guard) {
  if (guard.ended()) co_return std::unexpected(guard.endedError());
  tcp::socket socket(co_await asio::this_coro::executor);
  error_code last = asio::error::host_not_found;
  for (const auto& endpoint : endpoints) {
    error_code ec;
    socket.open(endpoint.protocol(), ec);
    // Non-blocking from the start, as the caller's reads and writes without waiting want it:
    // one ioctl, and Asio needs no other for its own operations.
    if (!ec) socket.non_blocking(true, ec);
    if (ec) {
      last = ec;
      continue;
    }
    guard.setCloser([&socket] {
      error_code ignored;
      socket.close(ignored);
    });
    ec = co_await connectSocket(socket, endpoint);
    guard.clearCloser();
    if (guard.ended()) co_return std::unexpected(guard.endedError());
    if (!ec) {
      setOptions(socket, keepAlive);
      co_return std::move(socket);
    }
    last = ec;
    error_code ignored;
    socket.close(ignored);
  }
  co_return std::unexpected(Error(last.message()));
}

}  // namespace vexlin::net
