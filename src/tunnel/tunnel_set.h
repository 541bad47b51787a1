#pragma once

#include <memory>

#include "base/error.h"
#include "base/scope.h"
#include "config/config.h"

namespace vexlin {

// Runs every configured tunnel side by side until the first one ends; stops and awaits the
// others, and returns the first result.
Task<Status> startTunnels(Scope scope, std::shared_ptr<const Config> config);

}  // namespace vexlin
