#pragma once

#include "base/asio.h"
#include "base/scope.h"

namespace vexlin {

// Runs a stream's two copy directions side by side. When the first ends, however it ends, the
// stream's scope is cancelled, whose watcher closes both connections so that the other direction
// fails at once; returns when both have ended.
Task<void> runBothDirections(Scope stream, Task<void> toLocal, Task<void> toServer);

}  // namespace vexlin
