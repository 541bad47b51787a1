/*
 * Runs the work on a Store on one thread, as handlers of io_, so that writes keep their order and
 * the members they share need no lock. post and write queue work that ends in run; watch starts
 * poll, which arms a timer, compares the store's change mark and sends what it read to loop_.
 * Results cross to other threads only by being posted to their executors.
 */
#include "state/state_worker.h"

#include <boost/asio/post.hpp>

#include "base/completion.h"
#include "base/log.h"

namespace vexlin::server {

// The store is read here before the thread starts, so nothing races, and changes committed earlier
// aren't reported as new. guard_ keeps io_.run() from returning while the queue is empty.
StateWorker::StateWorker(std::unique_ptr<Store> store, asio::any_io_executor loop)
    : guard_(io_.get_executor()),
      timer_(io_),
      db_(std::move(store)),
      noun_(db_->noun()),
      loop_(std::move(loop)) {
  if (auto id = db_->lastReleaseId()) lastRelease_ = *id;
  if (auto version = db_->changeMark()) version_ = *version;
  thread_ = std::thread([this] { io_.run(); });
}

StateWorker::~StateWorker() {
  // Posted behind the queued writes, so those run first; with the timer cancelled and the guard
  // gone, io_.run() returns and join can finish.
  asio::post(io_, [this] {
    stopping_ = true;  // a poll already due must not arm the timer again
    timer_.cancel();
    guard_.reset();
  });
  thread_.join();
}

void StateWorker::post(std::function<Status(Store&)> write) {
  asio::post(io_, [this, write = std::move(write)] { run(write); });
}

Task<Status> StateWorker::write(std::function<Status(Store&)> write) {
  // The outcome comes back to the awaiting task's loop, which alone touches the queue.
  auto executor = co_await asio::this_coro::executor;
  auto outcome = std::make_shared<CompletionQueue<Status>>(executor, 1);
  asio::post(io_, [this, write = std::move(write), outcome, executor] {
    // run(write) sits in the capture list, so it runs here on the store's thread; only the push
    // happens on the awaiting task's loop.
    asio::post(executor, [outcome, status = run(write)] { outcome->push(status); });
  });
  co_return co_await outcome->pop();
}

Status StateWorker::run(const std::function<Status(Store&)>& write) {
  Status error = write(*db_);
  // Only a change of state is logged: fail, fail, success gives one failure line and one "writable
  // again".
  if (error && !failing_) {
    logLine(error->message() + " (new names are refused until the " + noun_ +
            " takes writes again)");
  } else if (!error && failing_) {
    logLine(std::string(noun_) + " writable again");
  }
  failing_ = error.has_value();
  return error;
}

void StateWorker::watch(std::chrono::milliseconds period,
                        std::function<void(StateChange)> onChange) {
  asio::post(io_, [this, period, onChange = std::move(onChange)]() mutable {
    period_ = period;
    onChange_ = std::move(onChange);
    poll();
  });
}

void StateWorker::poll() {
  timer_.expires_after(period_);
  timer_.async_wait([this](boost::system::error_code ec) {
    if (ec || stopping_) return;
    auto version = db_->changeMark();
    if (version && *version != version_) {
      version_ = *version;
      StateChange change;
      auto tokens = db_->tokens();
      auto releases = db_->releasesAfter(lastRelease_);
      auto policies = db_->policies();
      auto accounts = db_->accounts();
      if (tokens && releases && policies && accounts) {
        change.tokens = std::move(*tokens);
        change.policies = std::move(*policies);
        change.accounts = std::move(*accounts);
        // The ids rise, so lastRelease_ ends at the highest: from 7, releases 8 and 9 leave it at
        // 9.
        for (auto& [id, name] : *releases) {
          lastRelease_ = id;
          change.releasedNames.push_back(std::move(name));
        }
        asio::post(loop_, [fn = onChange_, change = std::move(change)]() mutable {
          fn(std::move(change));
        });
      } else {
        const Error& error = !tokens     ? tokens.error()
                             : !releases ? releases.error()
                             : !policies ? policies.error()
                                         : accounts.error();
        logLine(error.message());
      }
    } else if (!version) {
      logLine(version.error().message());
    }
    // Armed again only after the reads, so two looks never overlap.
    poll();
  });
}

}  // namespace vexlin::server
