#pragma once

#include <memory>
#include <string>

#include "base/error.h"
#include "base/scope.h"
#include "config/config.h"
#include "tunnel/stream_observer.h"

namespace vexlin {

// The files command: serves dir read-only on a loopback listener and publishes it through an
// http tunnel until the scope is cancelled. inspector: shown the tunnel's streams (nullptr: none).
Task<Status> shareDirectory(Scope scope, std::shared_ptr<const Config> config, std::string dir,
                            std::string name, std::string endpoint,
                            std::shared_ptr<StreamInspector> inspector = nullptr);

}  // namespace vexlin
