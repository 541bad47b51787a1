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

// The age at which a stream's two connections get their keep-alive (the probes that find a
// peer gone silently), which only a connection that idles needs: a shorter stream never sets
// it. Set at this age, the first probe comes when it would have from the start, since it counts
// from the last data received and the shortest keep-alive idle period (15 s) is longer.
inline constexpr std::chrono::milliseconds kKeepAliveAge{5000};

// bridge with the period at which a stream blocked writing to its local service looks whether
// the server has ended the data connection (bridge uses 1 s), an inspector or none, and the age
// at which the connections get their keep-alive.
Task<void> bridgeWithLimits(Scope scope, std::shared_ptr<const Config> config, Tunnel tunnel,
                            Message message, std::chrono::milliseconds peerEndCheck,
                            StreamInspector* inspector = nullptr,
                            std::chrono::milliseconds keepAliveAge = kKeepAliveAge);

}  // namespace vexlin
