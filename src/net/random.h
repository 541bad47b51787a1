#pragma once

#include <cstdint>

namespace vexlin::net {

// 64 random bits for the values of the WebSocket framing that need only be unpredictable to the
// peer's intermediaries, never secret: mask keys and upgrade keys. A fast generator per thread,
// seeded once from the system's entropy: a connection (one per stream) costs no system call.
std::uint64_t nextRandom();

}  // namespace vexlin::net
