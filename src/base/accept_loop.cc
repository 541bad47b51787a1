/*
 * Runs one accept at a time until the scope is cancelled or a failure counts as lasting. Accepted
 * sockets go straight to the callback, while passing failures cost a pause before the next try.
 */
#include "base/accept_loop.h"

#include <cerrno>

namespace vexlin {

using boost::system::error_code;

bool temporaryAcceptFailure(const error_code& ec) {
  return ec == asio::error::no_descriptors || ec == asio::error::no_buffer_space ||
         ec == asio::error::no_memory || ec == asio::error::connection_aborted ||
         ec == error_code(ENFILE, boost::system::system_category());
}

Task<error_code> acceptLoop(boost::asio::ip::tcp::acceptor& listener, Scope scope,
                            std::function<void(boost::asio::ip::tcp::socket)> onAccept,
                            AcceptOptions options) {
  // Closing the listener completes the pending accept, so a waiting loop wakes up on cancellation.
  auto closeListener = scope.onCancel([&listener] {
    error_code ignored;
    listener.close(ignored);
  });
  while (!scope.cancelled()) {
    auto [ec, socket] = co_await listener.async_accept(kAwait);
    // Tested before ec, so the error caused by closing is not returned as a failure.
    if (scope.cancelled()) break;
    if (!ec) {
      onAccept(std::move(socket));
      continue;
    }
    if (!options.everyFailurePasses && !temporaryAcceptFailure(ec)) co_return ec;
    // Running out of descriptors or memory passes; accept again once it has, without spinning.
    bool slept = co_await scope.sleep(options.pause);
    if (!slept) break;
  }
  co_return error_code();
}

}  // namespace vexlin
