#include "tunnel/peer_end_watch.h"

namespace vexlin {

PeerEndWatch::PeerEndWatch(asio::any_io_executor executor, std::shared_ptr<ws::Connection> data,
                           const LocalConn& local, Scope stream, std::chrono::milliseconds every)
    : timer_(std::move(executor)),
      data_(data),
      local_(local),
      stream_(std::move(stream)),
      every_(every) {}

PeerEndWatch::~PeerEndWatch() { timer_.cancel(); }

void PeerEndWatch::writeStarted() {
  writing_ = true;
  // Writes that finish within a period cost nothing more: the timer is armed at most once per
  // period, not once per write.
  if (!armed_) arm();
}

void PeerEndWatch::arm() {
  armed_ = true;
  writtenAtArm_ = local_.bytesWritten();
  timer_.expires_after(every_);
  timer_.async_wait([weak = weak_from_this()](const boost::system::error_code& ec) {
    if (ec) return;
    if (auto self = weak.lock()) self->check();
  });
}

void PeerEndWatch::check() {
  armed_ = false;
  if (!writing_) return;  // the next write arms the timer again
  if (local_.bytesWritten() == writtenAtArm_) {
    auto data = data_.lock();
    if (!data || data->peerEnded()) {
      stream_.cancel();
      return;
    }
  }
  arm();
}

}  // namespace vexlin
