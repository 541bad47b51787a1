#pragma once

#include <memory>

#include "base/error.h"
#include "base/scope.h"
#include "config/config.h"
#include "tunnel/stream_loops.h"
#include "tunnel/stream_observer.h"

namespace vexlin {

// Runs every configured tunnel side by side until the first one ends; stops and awaits the
// others, and returns the first result. inspector: shown the streams of the http tunnels (nullptr:
// none). loops: where the streams run (nullptr: on the caller's loop).
Task<Status> startTunnels(Scope scope, std::shared_ptr<const Config> config,
                          std::shared_ptr<StreamInspector> inspector = nullptr,
                          StreamLoops* loops = nullptr);

}  // namespace vexlin
