#pragma once

#include <chrono>
#include <memory>

#include "base/scope.h"
#include "config/config.h"
#include "tunnel/protocol.h"
#include "tunnel/stream_observer.h"

namespace vexlin {

// Serves one announced stream: opens its data connection and splices it to the local target.
// Returns when the stream is over; failures are logged, never returned.
Task<void> bridge(Scope scope, std::shared_ptr<const Config> config, Tunnel tunnel,
                  Message message);

// bridge that shows the stream's bytes to an inspector, which decides per tunnel whether to watch.
Task<void> bridgeInspected(Scope scope, std::shared_ptr<const Config> config, Tunnel tunnel,
                           Message message, std::shared_ptr<StreamInspector> inspector);

// bridge with the period at which a stream blocked writing to its local service looks whether
// the server has ended the data connection (bridge uses 1 s), and an inspector or none.
Task<void> bridgeWithLimits(Scope scope, std::shared_ptr<const Config> config, Tunnel tunnel,
                            Message message, std::chrono::milliseconds peerEndCheck,
                            StreamInspector* inspector = nullptr);

}  // namespace vexlin
