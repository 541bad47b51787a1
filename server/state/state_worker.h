#pragma once

// The state file is read and written on a thread of its own, never on the event loop: writes
// are queued in order (a name's port, the time it was last used) and nothing on a stream's
// path waits for them. The same thread notices, once a second, what the token and name
// commands changed in the file from another process.

#include <boost/asio/executor_work_guard.hpp>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "base/asio.h"
#include "state/state.h"

namespace vexlin::server {

// What another process changed in the state file.
struct StateChange {
  std::vector<StoredToken> tokens;         // every token, revoked ones included
  std::vector<std::string> releasedNames;  // released with `name release` since the last look
};

class StateWorker {
 public:
  StateWorker(StateDb db, asio::any_io_executor loop);
  // Finishes the queued writes, then stops the thread.
  ~StateWorker();
  StateWorker(const StateWorker&) = delete;
  StateWorker& operator=(const StateWorker&) = delete;

  // Queues a write; a failure is logged (the server goes on with what it has in memory).
  void post(std::function<Status(StateDb&)> write);
  // Runs a write after those queued and gives its outcome to the awaiting task, on its loop.
  Task<Status> write(std::function<Status(StateDb&)> write);

  // Every `period` asks the file whether another connection committed (PRAGMA data_version,
  // which costs no read of the tables); when one did, reads the tokens and the new releases
  // and hands them to `onChange` on the event loop.
  void watch(std::chrono::milliseconds period, std::function<void(StateChange)> onChange);

 private:
  void poll();
  // Runs a write on this thread; its failure is logged once for a run of failures, and the
  // first write that succeeds after them says so.
  Status run(const std::function<Status(StateDb&)>& write);

  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> guard_;
  asio::steady_timer timer_;
  StateDb db_;
  asio::any_io_executor loop_;
  std::function<void(StateChange)> onChange_;
  std::chrono::milliseconds period_{1000};
  std::int64_t version_ = -1;
  std::int64_t lastRelease_ = 0;
  bool stopping_ = false;
  bool failing_ = false;  // the last write failed
  std::thread thread_;
};

}  // namespace vexlin::server
