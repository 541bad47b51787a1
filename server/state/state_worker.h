#pragma once

// The store is read and written on a thread of its own, never on the event loop: writes are
// queued in order (a name's port, the time it was last used) and nothing on a stream's path
// waits for them. The same thread notices, once a second, what the token and name commands
// changed in the store from another process.

#include <boost/asio/executor_work_guard.hpp>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "base/asio.h"
#include "state/store.h"

namespace vexlin::server {

// What another process changed in the store.
struct StateChange {
  std::vector<StoredToken> tokens;         // every token, revoked ones included
  std::vector<std::string> releasedNames;  // released with `name release` since the last look
  std::vector<std::pair<std::string, NamePolicy>> policies;  // every name's that is not empty
  std::vector<StoredAccount> accounts;                       // every account, with its own rate
};

class StateWorker {
 public:
  StateWorker(std::unique_ptr<Store> store, asio::any_io_executor loop);
  // Finishes the queued writes, then stops the thread.
  ~StateWorker();
  StateWorker(const StateWorker&) = delete;
  StateWorker& operator=(const StateWorker&) = delete;

  // Queues a write; a failure is logged (the server goes on with what it has in memory).
  void post(std::function<Status(Store&)> write);
  // Runs a write after those queued and gives its outcome to the awaiting task, on its loop.
  Task<Status> write(std::function<Status(Store&)> write);

  // Every `period` asks the store whether another connection committed (Store::changeMark,
  // which costs no read of the tables); when one did, reads the tokens, the new releases and
  // the names' policies and the accounts and hands them to `onChange` on the event loop.
  void watch(std::chrono::milliseconds period, std::function<void(StateChange)> onChange);

  // "state file" or "store", for the server's log lines.
  const char* noun() const { return noun_; }

 private:
  void poll();
  // Runs a write on this thread; its failure is logged once for a run of failures, and the
  // first write that succeeds after them says so.
  Status run(const std::function<Status(Store&)>& write);

  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> guard_;
  asio::steady_timer timer_;
  std::unique_ptr<Store> db_;
  const char* noun_;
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
