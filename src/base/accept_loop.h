#pragma once

// The accept loop, written once for the loopback servers of the client and for the server's
// listener, metrics listener and tcp tunnel ports.

#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>
#include <chrono>
#include <functional>

#include "base/asio.h"
#include "base/scope.h"

namespace vexlin {

// True for accept failures the system recovers from: out of descriptors, buffers or memory, or a
// connection aborted before it was taken.
bool temporaryAcceptFailure(const boost::system::error_code& ec);

struct AcceptOptions {
  // How long to wait after a temporary failure before accepting again.
  std::chrono::steady_clock::duration pause = std::chrono::milliseconds(100);
  // Whether every failure is taken as temporary (a server keeps its port whatever happens).
  bool everyFailurePasses = false;
};

// Accepts connections on listener and hands each to onAccept until the scope is cancelled, which
// also closes the listener. Gives the failure that ended it, or no error after cancellation.
Task<boost::system::error_code> acceptLoop(
    boost::asio::ip::tcp::acceptor& listener, Scope scope,
    std::function<void(boost::asio::ip::tcp::socket)> onAccept, AcceptOptions options = {});

}  // namespace vexlin
