#include "base/worker_pool.h"

#include <pthread.h>
#include <signal.h>

#include <condition_variable>
#include <deque>
#include <thread>

#include "base/off_loop.h"

namespace vexlin {

struct WorkerPool::State {
  std::mutex mutex;
  std::condition_variable ready;
  std::condition_variable quiet;  // signalled when the last running job ends with none queued
  std::deque<std::function<void()>> jobs;
  std::size_t maxThreads = 1;
  std::size_t threads = 0;
  std::size_t idle = 0;
  std::size_t running = 0;
  bool stopping = false;
};

namespace {

void work(std::shared_ptr<WorkerPool::State> state) {
  markWorkerThread();
  // Signals are the loop's business. Blocked here, a write to a connection the peer closed
  // (sendfile has no MSG_NOSIGNAL) fails with EPIPE instead of ending the program.
  sigset_t all;
  sigfillset(&all);
  pthread_sigmask(SIG_BLOCK, &all, nullptr);
  std::unique_lock lock(state->mutex);
  for (;;) {
    ++state->idle;
    state->ready.wait(lock, [&] { return state->stopping || !state->jobs.empty(); });
    --state->idle;
    if (state->jobs.empty()) break;
    auto job = std::move(state->jobs.front());
    state->jobs.pop_front();
    ++state->running;
    lock.unlock();
    job();
    job = nullptr;  // what the job holds goes before the next wait
    lock.lock();
    if (--state->running == 0 && state->jobs.empty()) state->quiet.notify_all();
  }
  --state->threads;
}

}  // namespace

WorkerPool::WorkerPool(std::size_t maxThreads) : state_(std::make_shared<State>()) {
  state_->maxThreads = maxThreads == 0 ? 1 : maxThreads;
}

WorkerPool::~WorkerPool() {
  std::lock_guard lock(state_->mutex);
  state_->stopping = true;
  state_->ready.notify_all();
}

void WorkerPool::submit(std::function<void()> job) {
  std::unique_lock lock(state_->mutex);
  state_->jobs.push_back(std::move(job));
  if (state_->jobs.size() > state_->idle && state_->threads < state_->maxThreads) {
    ++state_->threads;
    // Detached: a worker holds the state it needs, and a lookup still running at exit must not
    // hold the program up.
    std::thread(work, state_).detach();
    return;
  }
  // A worker still busy takes the job when it is done; only a sleeping one needs waking, and it
  // is woken after the lock is let go, so that it does not run into it at once.
  bool wake = state_->idle > 0;
  lock.unlock();
  if (wake) state_->ready.notify_one();
}

void WorkerPool::waitIdle() {
  std::unique_lock lock(state_->mutex);
  state_->quiet.wait(lock, [&] { return state_->running == 0 && state_->jobs.empty(); });
}

WorkerPool& WorkerPool::shared() {
  static WorkerPool pool(8);
  return pool;
}

}  // namespace vexlin
