#pragma once

#include <chrono>
#include <string>

#include "base/error.h"
#include "base/scope.h"
#include "tunnel/local_conn.h"
#include "tunnel/target.h"

namespace vexlin {

// Time to reach a local target: resolution, connect and TLS handshake together.
inline constexpr std::chrono::seconds kTargetDialLimit{10};

// Connects to the tunnel's local target by plain TCP or TLS within the limit. Cancelling the
// scope aborts the attempt at once.
Task<Result<LocalConn>> dialTarget(Scope scope, std::string target,
                                   std::chrono::steady_clock::duration limit = kTargetDialLimit);

}  // namespace vexlin
