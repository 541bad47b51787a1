#pragma once

// Finds a TCP socket of this very process by its ports, so that a test can look at (or adjust)
// a socket that the code under test made and keeps to itself.

#include <sys/types.h>

#include <cstdint>
#include <optional>

namespace vexlin::test {

// The descriptor of this process's IPv4 TCP socket with the given local and peer ports.
// With no local port given, the one socket connected to peerPort (nullopt when there are more).
std::optional<int> findOwnTcpSocket(std::optional<std::uint16_t> localPort, std::uint16_t peerPort);

// This process's listening IPv4 TCP socket on port.
std::optional<int> findOwnTcpListener(std::uint16_t port);

// An integer socket option of a descriptor (level, name as for getsockopt); nullopt on failure.
std::optional<int> intSocketOption(int fd, int level, int name);

// The number of descriptors process `pid` holds (from /proc); -1 when it cannot be read.
int openDescriptors(pid_t pid);

}  // namespace vexlin::test
