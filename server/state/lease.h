#pragma once

// A node of a cluster holds its id by a lease in the shared database, renewed every third of the
// lease on a thread of its own with a connection of its own: a renewal never waits behind the
// state's writes, and never blocks the event loop. Each renewal that succeeds reports the time it
// started to the loop, which judges from it whether the node still holds its lease. A lease that
// lapsed (the database was out of reach, or the node's row was removed) is taken again once the
// database answers; the node's names left from before are given up first, since its tunnels
// were closed when it lost the lease.

#include <boost/asio/executor_work_guard.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "base/asio.h"
#include "state/pg_store.h"

namespace vexlin::server {

class LeaseKeeper {
 public:
  using Clock = std::chrono::steady_clock;

  // `onRenewed` runs on `loop` with the time a successful renewal started.
  LeaseKeeper(std::unique_ptr<PgStore> store, std::string node, std::string address,
              std::chrono::milliseconds lease, asio::any_io_executor loop,
              std::function<void(Clock::time_point)> onRenewed);
  // Stops renewing, and gives up the node's names and its lease, so that it may start again at
  // once.
  ~LeaseKeeper();
  LeaseKeeper(const LeaseKeeper&) = delete;
  LeaseKeeper& operator=(const LeaseKeeper&) = delete;

  // The node stops: renewals end, its names and its lease are given up on the keeper's thread,
  // so that other nodes take its tunnels over at once; then `done` runs on the loop.
  void giveUp(std::function<void()> done);
  // The node closed its tunnels for want of its lease: their names, which it may have failed to
  // give up, are given up before the next renewal that succeeds is reported.
  void fence();

 private:
  void renewLater();

  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> guard_;
  asio::steady_timer timer_;
  std::unique_ptr<PgStore> store_;
  std::string node_;
  std::string address_;
  std::chrono::milliseconds lease_;
  asio::any_io_executor loop_;
  std::function<void(Clock::time_point)> onRenewed_;
  bool held_ = true;      // the last answer found the lease held (taken at start)
  bool failing_ = false;  // the last renewal found the database out of reach
  bool stopping_ = false;
  bool givenUp_ = false;
  bool stale_ = false;  // fenced or taken again: the names from before are not given up yet  //
                        // giveUp() gave the names and the lease up
  std::thread thread_;
};

}  // namespace vexlin::server
