#pragma once

// The server's event loops. The first loop (the caller's thread) takes every connection, reads
// request heads, runs the control connections and owns every registry: tokens, names, ports,
// waiting streams, tallies and scopes. The others, one thread each, relay streams: a stream's
// visitor connection and its data connection are handed over together to one of them, so the
// bytes of a stream never cross threads and need no lock. Work on another loop is cancelled by
// posting to it, never by touching its scopes from here.

#include <boost/asio/executor_work_guard.hpp>
#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include "base/asio.h"
#include "base/scope.h"
#include "wire/beast_byte_stream.h"

namespace vexlin::server {

class Loops {
 public:
  // `count` loops in all: the caller's and count - 1 started here.
  explicit Loops(std::size_t count);
  // Stops and joins the loops still running.
  ~Loops();
  Loops(const Loops&) = delete;
  Loops& operator=(const Loops&) = delete;

  // The loop to relay the next stream, the others in turn; nothing with one loop in all (the
  // stream stays on the first). Called on the first loop only.
  std::optional<asio::any_io_executor> next();

  // Lets the loops finish their work until `deadline`, then stops and joins them.
  void stop(std::chrono::steady_clock::time_point deadline);

 private:
  using Guard = asio::executor_work_guard<asio::io_context::executor_type>;
  std::vector<std::unique_ptr<asio::io_context>> contexts_;
  std::vector<Guard> guards_;
  std::vector<std::thread> threads_;
  std::size_t next_ = 0;
};

// A plain connection handed to the loop of `executor`: the same TCP connection, owned by a socket
// of that loop. Nothing may be pending on it.
ByteStream moveTransport(ByteStream transport, asio::any_io_executor executor);

// Cancels `remote` on the loop of `executor` when `source` is cancelled (on this loop), for as
// long as the registration lives.
Scope::Registration bridgeScope(const Scope& source, asio::any_io_executor executor, Scope remote);

}  // namespace vexlin::server
