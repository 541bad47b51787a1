/*
 * Keeps one node's lease alive from a private thread: a chain of timer waits on io_ renews the
 * lease, or takes it again, and posts the start time of each success to the loop. Once the thread
 * runs, the flags are touched only there, because giveUp() and fence() post their work to it; the
 * destructor reads givenUp_ after the join, so no lock is needed.
 */
#include "state/lease.h"

#include <boost/asio/post.hpp>

#include "base/log.h"

namespace vexlin::server {

LeaseKeeper::LeaseKeeper(std::unique_ptr<PgStore> store, std::string node, std::string address,
                         std::chrono::milliseconds lease, asio::any_io_executor loop,
                         std::function<void(Clock::time_point)> onRenewed)
    : guard_(io_.get_executor()),
      timer_(io_),
      store_(std::move(store)),
      node_(std::move(node)),
      address_(std::move(address)),
      lease_(lease),
      loop_(std::move(loop)),
      onRenewed_(std::move(onRenewed)) {
  renewLater();
  thread_ = std::thread([this] { io_.run(); });
}

// Must not run on the keeper's own thread, which it joins. Cancelling the timer and resetting the
// guard leave io_ without work, so run() returns; the database calls after the join block the
// caller.
LeaseKeeper::~LeaseKeeper() {
  asio::post(io_, [this] {
    stopping_ = true;
    timer_.cancel();
    guard_.reset();
  });
  thread_.join();
  if (givenUp_) return;
  // The names go first: with the lease dropped, another server could take this id, and a delete by
  // node id would remove its names. If this fails, the lease is left to run out.
  Status released = store_->releaseAllLive(node_);
  if (!released) released = store_->dropLease(node_);
  if (released) logLine("node " + node_ + ": cannot give up its lease: " + released->message());
}

void LeaseKeeper::giveUp(std::function<void()> done) {
  asio::post(io_, [this, done = std::move(done)] {
    stopping_ = true;
    timer_.cancel();
    if (!givenUp_) {
      givenUp_ = true;
      Status released = store_->releaseAllLive(node_);
      if (!released) released = store_->dropLease(node_);
      if (released) logLine("node " + node_ + ": cannot give up its lease: " + released->message());
    }
    asio::post(loop_, done);
  });
}

void LeaseKeeper::fence() {
  asio::post(io_, [this] { stale_ = true; });
}

void LeaseKeeper::renewLater() {
  timer_.expires_after(lease_ / 3);
  timer_.async_wait([this](boost::system::error_code ec) {
    // A cancel that comes after the timer expired gives no error, so stopping_ is checked too.
    if (ec || stopping_) return;
    Clock::time_point started = Clock::now();
    // A lease that lapsed is taken again, unless another server took the id meanwhile.
    auto renewed = held_ ? store_->renewLease(node_, address_, lease_)
                         : store_->takeLease(node_, address_, lease_);
    if (!renewed) {
      // Out of reach: tried again, as it was, at the next turn.
      if (!failing_)
        logLine("node " + node_ + ": cannot renew its lease: " + renewed.error().message());
      failing_ = true;
    } else {
      failing_ = false;
      if (*renewed) {
        if (!held_) {
          logLine("node " + node_ + ": holds its lease again");
          stale_ = true;
        }
        held_ = true;
        // The node serves again only once the names of the tunnels it closed are given up.
        if (stale_) {
          Status kept = store_->releaseAllLive(node_);
          if (kept) logLine("node " + node_ + ": cannot give up its names: " + kept->message());
          // A failed release keeps stale_ set: this renewal is not reported, and the release is
          // tried again after the next successful one.
          stale_ = kept.has_value();
        }
        if (!stale_) asio::post(loop_, [fn = onRenewed_, started] { fn(started); });
      } else if (held_) {
        logLine("node " + node_ + ": its lease lapsed; taking it again");
        held_ = false;
      }
    }
    renewLater();
  });
}

}  // namespace vexlin::server
