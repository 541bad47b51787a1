#pragma once

#include <memory>

#include "base/error.h"
#include "base/scope.h"
#include "config/config.h"
#include "tunnel/stream_loops.h"
#include "tunnel/stream_observer.h"

namespace vexlin {

// Keeps one tunnel published until the scope is cancelled (success), the server ends the
// session for good, the token is refused, or the arguments are unusable. The settings are read
// only and shared with every other session and stream of the run, never copied. inspector: shown
// the tunnel's streams (nullptr: none). loops: where the streams run (nullptr: on the caller's
// loop); an inspected tunnel keeps them on the caller's loop.
Task<Status> run(Scope scope, std::shared_ptr<const Config> config, Tunnel tunnel,
                 std::shared_ptr<StreamInspector> inspector = nullptr,
                 StreamLoops* loops = nullptr);

}  // namespace vexlin
