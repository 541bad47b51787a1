/*
 * Binds a TCP or UDP socket to a loopback port and keeps the descriptor open, which is what
 * reserves the port. Both holders share one helper that returns the descriptor and the port it
 * really got.
 */
#include "support/held_port.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace vexlin::test {
namespace {

// A socket of `type` bound to 127.0.0.1:port; -1 on failure. The bound port goes to `bound`.
int bindLoopback(int type, bool reuse, std::uint16_t port, std::uint16_t& bound) {
  int fd = ::socket(AF_INET, type | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  int on = 1;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(port);
  socklen_t length = sizeof address;
  if ((reuse && ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0) ||
      ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    ::close(fd);
    return -1;
  }
  // For port 0 the kernel picks the number during bind, so it comes from getsockname rather than
  // from the argument.
  bound = ntohs(address.sin_port);
  return fd;
}

}  // namespace

HeldTcpPort::HeldTcpPort(std::uint16_t port) { fd_ = bindLoopback(SOCK_STREAM, true, port, port_); }

HeldTcpPort::~HeldTcpPort() {
  if (fd_ >= 0) ::close(fd_);
}

HeldUdpPort::HeldUdpPort(std::uint16_t port) { fd_ = bindLoopback(SOCK_DGRAM, false, port, port_); }

void HeldUdpPort::release() {
  if (fd_ >= 0) ::close(fd_);
  // The reset to -1 turns the destructor's release() after an explicit one into a no-op.
  fd_ = -1;
}

}  // namespace vexlin::test
