#pragma once

#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <cstdint>
#include <memory>

#include "base/asio.h"
#include "base/scope.h"
#include "net/websocket.h"
#include "tunnel/local_conn.h"

namespace vexlin {

// How often a stream whose write to the local service is blocked looks at its data connection.
inline constexpr std::chrono::milliseconds kPeerEndCheck{1000};

// While a write to the local service is blocked, the stream reads nothing from its data
// connection and would never see the server end it: a local service that stopped reading would
// hold the stream (and its two descriptors) for good. The watch looks every `every` while a write
// is pending: when the write has not moved a byte for a whole period and the server has ended
// the data connection, it cancels the stream's scope. A slow but live local service is never cut
// off (there is no write time limit), nor one that is merely slow to take the last bytes.
//
// Held by std::shared_ptr (its timer's handler holds it weakly); on the loop only. The local
// connection must outlive it.
class PeerEndWatch : public std::enable_shared_from_this<PeerEndWatch> {
 public:
  PeerEndWatch(asio::any_io_executor executor, std::shared_ptr<ws::Connection> data,
               const LocalConn& local, Scope stream, std::chrono::milliseconds every);
  ~PeerEndWatch();

  // Around each write to the local service.
  void writeStarted();
  void writeEnded() { writing_ = false; }

 private:
  void arm();
  void check();

  asio::steady_timer timer_;
  std::weak_ptr<ws::Connection> data_;
  const LocalConn& local_;
  Scope stream_;
  std::chrono::milliseconds every_;
  bool writing_ = false;
  bool armed_ = false;
  std::uint64_t writtenAtArm_ = 0;
};

}  // namespace vexlin
