#pragma once

#include "base/error.h"
#include "config/config.h"

namespace vexlin {

// Asks the service whom the token belongs to (GET /api/me) and prints the "Connected:" line.
// Blocks for at most the request's 10 s time limit; does not watch any scope.
Status doctor(const Config& config);

}  // namespace vexlin
