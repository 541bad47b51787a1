/*
 * Opens, binds and starts a TCP listener; a failure in one of these steps returns the step's name
 * with its error code, and the local acceptor closes its socket on the way out.
 */
#include "base/listen.h"

#include <boost/asio/socket_base.hpp>

namespace vexlin {

std::expected<boost::asio::ip::tcp::acceptor, ListenFailure> listenOn(
    boost::asio::any_io_executor executor, const boost::asio::ip::tcp::endpoint& endpoint) {
  using boost::asio::ip::tcp;
  tcp::acceptor acceptor(std::move(executor));
  boost::system::error_code ec;
  acceptor.open(endpoint.protocol(), ec);
  if (ec) return std::unexpected(ListenFailure{"socket", ec});
  // Has to come before bind, which is where address reuse is decided.
  acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  acceptor.bind(endpoint, ec);
  if (ec) return std::unexpected(ListenFailure{"bind", ec});
  acceptor.listen(boost::asio::socket_base::max_listen_connections, ec);
  if (ec) return std::unexpected(ListenFailure{"listen", ec});
  return acceptor;
}

}  // namespace vexlin
