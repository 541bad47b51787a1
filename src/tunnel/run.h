#pragma once

#include "base/error.h"
#include "base/scope.h"
#include "config/config.h"

namespace vexlin {

// Keeps one tunnel published until the scope is cancelled (success), the server ends the
// session for good, the token is refused, or the arguments are unusable.
Task<Status> run(Scope scope, Config config, Tunnel tunnel);

}  // namespace vexlin
