#pragma once

#include <memory>
#include <string>

#include "base/error.h"
#include "base/scope.h"
#include "config/config.h"

namespace vexlin {

// The files command: serves dir read-only on a loopback listener and publishes it through an
// http tunnel until the scope is cancelled.
Task<Status> shareDirectory(Scope scope, std::shared_ptr<const Config> config, std::string dir,
                            std::string name, std::string endpoint);

}  // namespace vexlin
