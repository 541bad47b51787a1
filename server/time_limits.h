#pragma once

// The server's fixed time limits, in one place. The ones an operator may want to change are
// options (options.h: --head-timeout, --stream-wait, --drain, --udp-idle, --stall-limit).

#include <chrono>

namespace vexlin::server::limits {

// A refusal or short answer written to a peer that reads nothing must not hold its connection.
inline constexpr std::chrono::seconds kAnswer{5};
// A WebSocket upgrade (Beast's handshake) and a control connection's open request.
inline constexpr std::chrono::seconds kHandshake{10};
inline constexpr std::chrono::seconds kOpenRequest{10};
// The metrics listener's request head.
inline constexpr std::chrono::seconds kMetricsHead{10};
// A WebSocket silent this long, pings unanswered, is closed (pinged at half of it).
inline constexpr std::chrono::seconds kIdle{60};
// A data connection's client answering the server's close frame.
inline constexpr std::chrono::seconds kDataCloseAnswer{10};
// A data connection ending after its visitor left, whose client takes none of the bytes still
// on their way to it (the default of --stall-limit).
inline constexpr std::chrono::seconds kStall{60};
// At shutdown: the clients answering the close frames, then the tasks unwinding.
inline constexpr std::chrono::seconds kShutdownCloseAnswer{2};
inline constexpr std::chrono::seconds kShutdownUnwind{2};

}  // namespace vexlin::server::limits
