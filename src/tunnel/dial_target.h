#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/scope.h"
#include "net/dial.h"
#include "tunnel/local_conn.h"
#include "tunnel/target.h"

namespace vexlin {

// Time to reach a local target: resolution, connect and TLS handshake together.
inline constexpr std::chrono::seconds kTargetDialLimit{10};

// Connects to the tunnel's local target by plain TCP or TLS within the limit. Cancelling the
// scope aborts the attempt at once.
Task<Result<LocalConn>> dialTarget(Scope scope, std::string target,
                                   std::chrono::steady_clock::duration limit = kTargetDialLimit);

// A dial in two halves, for a caller that prepares it while waiting for something else: the
// first contacts nothing but the name service, the second connects.
struct TargetDial {
  TargetAddress address;
  std::string host;  // without brackets
  std::string port;
  std::chrono::steady_clock::time_point deadline;  // of the whole dial, lookup included
  std::vector<asio::ip::tcp::endpoint> endpoints;  // empty until the host is looked up
};

// Reads the target text (the error of a text that names no target) and starts the dial's time
// limit. When the host is an IP literal with a numeric port its address is there at once;
// otherwise it needs lookUpTarget.
Result<TargetDial> readTarget(std::string_view target,
                              std::chrono::steady_clock::duration limit = kTargetDialLimit);

// Looks the host name up on the worker pool within the guard's deadline and scope, which end
// the wait at once. Contacts nothing but the name service.
Task<std::optional<Error>> lookUpTarget(TargetDial& dial, net::AttemptGuard& guard);

// Keep-alive on a connection to a local service finds a service that died silently: plain TCP
// after 30 s of silence, TLS after 15 s.
net::KeepAlive localKeepAlive(bool tls);

// Connects to the looked-up addresses, then runs the TLS handshake for an "https" target, within
// what is left of the dial's limit. Cancelling the scope aborts the attempt at once. Without
// `keepAliveNow` the connection has no keep-alive yet: the caller sets localKeepAlive once the
// connection has lived long enough to idle.
Task<Result<LocalConn>> connectTarget(TargetDial& dial, Scope scope, bool keepAliveNow = true);

}  // namespace vexlin
