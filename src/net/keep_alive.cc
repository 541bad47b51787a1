#include "net/keep_alive.h"

#include <netinet/in.h>
#include <netinet/tcp.h>

#include <boost/asio/socket_base.hpp>

namespace vexlin::net {

void setKeepAlive(boost::asio::ip::tcp::socket& socket, KeepAlive keepAlive) {
  namespace option = boost::asio::detail::socket_option;
  using Idle = option::integer<IPPROTO_TCP, TCP_KEEPIDLE>;
  using Interval = option::integer<IPPROTO_TCP, TCP_KEEPINTVL>;
  using Count = option::integer<IPPROTO_TCP, TCP_KEEPCNT>;
  boost::system::error_code ignored;
  socket.set_option(boost::asio::socket_base::keep_alive(true), ignored);
  socket.set_option(Idle(static_cast<int>(keepAlive.idle.count())), ignored);
  socket.set_option(Interval(static_cast<int>(keepAlive.interval.count())), ignored);
  socket.set_option(Count(keepAlive.count), ignored);
}

}  // namespace vexlin::net
