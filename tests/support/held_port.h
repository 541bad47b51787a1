#pragma once

// A loopback port kept for a program that binds it later, so that a test can name the port in
// advance (a command-line option, a restart on the same port) without another test taking it
// in between. Plain POSIX.

#include <cstdint>

namespace vexlin::test {

// A TCP port of 127.0.0.1 bound with SO_REUSEADDR and never listening. A listener that also
// sets SO_REUSEADDR (every listener of vexlin and vexlin-server does) binds and listens on it
// while it is held; the system's own choices of a port (a bind to port 0, an outgoing
// connection) pass over it.
class HeldTcpPort {
 public:
  // port 0: one the system picks. held() is false when the port could not be bound.
  explicit HeldTcpPort(std::uint16_t port = 0);
  ~HeldTcpPort();
  HeldTcpPort(const HeldTcpPort&) = delete;
  HeldTcpPort& operator=(const HeldTcpPort&) = delete;
  bool held() const { return fd_ >= 0; }
  std::uint16_t port() const { return port_; }

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
};

// A UDP port of 127.0.0.1, bound (no other socket may bind it) until release().
class HeldUdpPort {
 public:
  explicit HeldUdpPort(std::uint16_t port = 0);
  ~HeldUdpPort() { release(); }
  HeldUdpPort(const HeldUdpPort&) = delete;
  HeldUdpPort& operator=(const HeldUdpPort&) = delete;
  bool held() const { return fd_ >= 0; }
  std::uint16_t port() const { return port_; }
  void release();

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
};

}  // namespace vexlin::test
