/*
 * Scans the numbered entries of /proc/self/fd and asks the kernel about each descriptor, so a
 * socket is found without help from the code that owns it. The finders filter by socket option
 * first and by port second. The descriptor they give still belongs to its owner, so a caller must
 * not close it.
 */
#include "support/own_sockets.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdlib>
#include <memory>
#include <string>

namespace vexlin::test {
namespace {

std::optional<std::uint16_t> portOf(int fd, bool peer) {
  sockaddr_in address{};
  socklen_t size = sizeof address;
  auto* raw = reinterpret_cast<sockaddr*>(&address);
  if ((peer ? getpeername(fd, raw, &size) : getsockname(fd, raw, &size)) != 0) return std::nullopt;
  // An IPv6 socket ends here as nullopt, so its port can never match by accident.
  if (address.sin_family != AF_INET) return std::nullopt;
  return ntohs(address.sin_port);
}

// closedir's attributes would be lost in a function-pointer deleter's type.
struct CloseDir {
  void operator()(DIR* dir) const { closedir(dir); }
};

}  // namespace

std::optional<int> findOwnTcpSocket(std::optional<std::uint16_t> localPort,
                                    std::uint16_t peerPort) {
  std::unique_ptr<DIR, CloseDir> dir(opendir("/proc/self/fd"));
  if (!dir) return std::nullopt;
  std::optional<int> found;
  while (dirent* entry = readdir(dir.get())) {
    if (entry->d_name[0] == '.') continue;
    const int fd = std::atoi(entry->d_name);
    // The scan's own directory descriptor is listed too, and it closes on return.
    if (fd == dirfd(dir.get())) continue;
    auto type = intSocketOption(fd, SOL_SOCKET, SO_TYPE);
    if (!type || *type != SOCK_STREAM) continue;
    // An unconnected socket gives nullopt, which differs from every port number.
    if (portOf(fd, true) != peerPort) continue;
    if (localPort) {
      if (portOf(fd, false) == *localPort) return fd;
      continue;
    }
    // A second match makes the answer ambiguous, so neither is given.
    if (found) return std::nullopt;
    found = fd;
  }
  return found;
}

std::optional<int> findOwnTcpListener(std::uint16_t port) {
  std::unique_ptr<DIR, CloseDir> dir(opendir("/proc/self/fd"));
  if (!dir) return std::nullopt;
  while (dirent* entry = readdir(dir.get())) {
    if (entry->d_name[0] == '.') continue;
    const int fd = std::atoi(entry->d_name);
    if (fd == dirfd(dir.get())) continue;
    // A descriptor that is no socket gives nullopt, which is not equal to 1.
    if (intSocketOption(fd, SOL_SOCKET, SO_ACCEPTCONN) == 1 && portOf(fd, false) == port) return fd;
  }
  return std::nullopt;
}

std::optional<int> intSocketOption(int fd, int level, int name) {
  int value = 0;
  socklen_t size = sizeof value;
  if (getsockopt(fd, level, name, &value, &size) != 0) return std::nullopt;
  return value;
}

int openDescriptors(pid_t pid) {
  std::string dir = "/proc/" + std::to_string(pid) + "/fd";
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return -1;
  int count = 0;
  while (dirent* entry = ::readdir(d))
    if (entry->d_name[0] != '.') ++count;
  ::closedir(d);
  return count;
}

}  // namespace vexlin::test
