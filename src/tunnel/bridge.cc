#include "tunnel/bridge.h"

namespace vexlin {

// Streams are not carried yet: the stream ends at once.
Task<void> bridge(Scope scope, Config config, Tunnel tunnel, Message message) { co_return; }

}  // namespace vexlin
