#pragma once

#include <boost/asio/buffer.hpp>
#include <boost/system/error_code.hpp>
#include <cstddef>
#include <utility>

#include "base/asio.h"

namespace vexlin::net {

// The byte stream under a WebSocket connection: a TCP socket, a TLS session, or (in tests and
// the fuzzer) memory. One reader and one writer may run at once; close() may come from any
// task, any number of times, and makes a pending read or write fail at once.
class Transport {
 public:
  virtual ~Transport() = default;

  // Reads what is available, at most the buffer's size. An orderly end of the stream (TCP end,
  // or a TLS session ending at a record boundary) is asio::error::eof.
  virtual Task<std::pair<boost::system::error_code, std::size_t>> readSome(
      asio::mutable_buffer buffer) = 0;

  // Reads what has already arrived, at most the buffer's size, without waiting: 0 when nothing
  // has, or when the transport cannot tell without waiting. A failure met here is kept and given
  // by the next readSome.
  virtual std::size_t readAvailable(asio::mutable_buffer) { return 0; }

  // Writes the whole buffer.
  virtual Task<boost::system::error_code> write(asio::const_buffer buffer) = 0;

  // True once the peer has ended its side of the connection (or the connection failed or was
  // closed), even while bytes it sent before are still unread; false when the transport cannot
  // tell. Never waits.
  virtual bool peerEnded() { return false; }

  // The descriptor of the TCP connection under the transport (under its TLS layer too), for
  // what only the kernel knows of it (the bytes it still holds for the peer); -1 when there is
  // none. Valid until close().
  virtual int tcpHandle() { return -1; }

  // Gives up the TCP connection under the transport without closing it: pending reads and writes
  // fail at once, and the caller owns the descriptor (and closes it). -1 when there is none; the
  // transport is then left as it was.
  virtual int releaseTcp() { return -1; }

  // Ends the network connection at once (no TLS close_notify).
  virtual void close() = 0;
};

}  // namespace vexlin::net
