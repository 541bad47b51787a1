#pragma once

#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <utility>

#include "base/asio.h"
#include "net/dial.h"

namespace vexlin {

// A stream's connection to its local service: a plain TCP socket or a TLS session over one.
// One task may read while another writes; close() may come from any task, any number of times,
// and makes a blocked read or write fail at once.
class LocalConn {
 public:
  explicit LocalConn(asio::ip::tcp::socket socket);
  explicit LocalConn(std::unique_ptr<net::TlsStream> tls);
  LocalConn(LocalConn&&) noexcept = default;
  LocalConn& operator=(LocalConn&&) noexcept = default;

  // Reads what is available, at most the buffer's size. Bytes may come with an error.
  Task<std::pair<boost::system::error_code, std::size_t>> readSome(asio::mutable_buffer buffer);

  // Writes the whole buffer.
  Task<boost::system::error_code> write(asio::const_buffer buffer);

  // Bytes handed to the connection so far, counted as they go (a write in progress included):
  // shows whether a blocked write is moving at all.
  std::uint64_t bytesWritten() const { return written_; }

  // Closes the network connection at once, without a TLS close_notify.
  void close();

  bool isTls() const { return tls_ != nullptr; }

 private:
  std::optional<asio::ip::tcp::socket> plain_;
  std::unique_ptr<net::TlsStream> tls_;
  std::uint64_t written_ = 0;
};

}  // namespace vexlin
