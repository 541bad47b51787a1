#pragma once

#include <chrono>
#include <memory>

#include "base/scope.h"
#include "config/config.h"
#include "tunnel/protocol.h"

namespace vexlin {

// Serves one announced stream: opens its data connection and splices it to the local target.
// Returns when the stream is over; failures are logged, never returned.
Task<void> bridge(Scope scope, std::shared_ptr<const Config> config, Tunnel tunnel,
                  Message message);

// bridge with the period at which a stream blocked writing to its local service looks whether
// the server has ended the data connection (bridge uses 1 s).
Task<void> bridgeWithLimits(Scope scope, std::shared_ptr<const Config> config, Tunnel tunnel,
                            Message message, std::chrono::milliseconds peerEndCheck);

}  // namespace vexlin
