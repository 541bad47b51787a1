#pragma once

#include "base/asio.h"
#include "base/scope.h"

namespace vexlin {

// Runs a stream's copy directions side by side. When the first ends, however it ends (an
// exception included: it is logged), the stream's scope is cancelled, whose watcher closes the
// stream's connections so that the others fail at once; returns when all have ended. The relays
// of the client and of the server run on it, TCP and UDP alike.
Task<void> runBothDirections(Scope stream, Task<void> one, Task<void> other);

// The same with a third task that may end the stream (a UDP flow's idle watch).
Task<void> runBothDirections(Scope stream, Task<void> one, Task<void> other, Task<void> watch);

}  // namespace vexlin
