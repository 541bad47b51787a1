/*
 * Applies keep-alive settings to a TCP connection through setsockopt; the socket overload only
 * finds the descriptor and passes it on.
 */
#include "net/keep_alive.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

namespace vexlin::net {

void setKeepAlive(boost::asio::ip::tcp::socket& socket, KeepAlive keepAlive) {
  // A socket that is not open has no descriptor to set, so nothing happens.
  if (socket.is_open()) setKeepAlive(socket.native_handle(), keepAlive);
}

void setKeepAlive(int handle, KeepAlive keepAlive) {
  if (handle < 0) return;
  const int on = 1;
  // These options take a plain int of whole seconds.
  const int idle = static_cast<int>(keepAlive.idle.count());
  const int interval = static_cast<int>(keepAlive.interval.count());
  const int count = keepAlive.count;
  ::setsockopt(handle, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
  ::setsockopt(handle, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
  ::setsockopt(handle, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof interval);
  ::setsockopt(handle, IPPROTO_TCP, TCP_KEEPCNT, &count, sizeof count);
}

}  // namespace vexlin::net
