#pragma once

#include <memory>
#include <string>

#include "base/error.h"
#include "base/scope.h"
#include "config/config.h"
#include "tunnel/stream_loops.h"
#include "tunnel/stream_observer.h"

namespace vexlin {

// The files command: serves dir read-only on a loopback listener and publishes it through an
// http tunnel until the scope is cancelled. inspector: shown the tunnel's streams (nullptr: none);
// loops: where the streams run (nullptr: on the caller's loop).
Task<Status> shareDirectory(Scope scope, std::shared_ptr<const Config> config, std::string dir,
                            std::string name, std::string endpoint,
                            std::shared_ptr<StreamInspector> inspector = nullptr,
                            StreamLoops* loops = nullptr);

}  // namespace vexlin
