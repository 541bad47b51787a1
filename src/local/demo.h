#pragma once

#include <cstdint>

#include "base/error.h"
#include "base/scope.h"

namespace vexlin {

// The demo command: serves the demonstration page and the JSON echo on 127.0.0.1:port until
// the scope is cancelled.
Task<Status> serveDemo(Scope scope, std::int64_t port);

}  // namespace vexlin
