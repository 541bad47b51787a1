#pragma once

// The event loops the client's streams run on. The loop that makes them (the home loop, the main
// thread's) keeps everything whose order the behaviour fixes: control connections, reconnections,
// what is printed, the inspector and shutdown. A stream (its data connection and its local
// connection) runs whole on one loop, chosen when it is announced: the least loaded, the home
// loop first among equals. A stream never touches another loop's objects: it is started, cancelled
// and reported back by posting to the owning loop.

#include <atomic>
#include <boost/asio/executor_work_guard.hpp>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>
#include <thread>
#include <vector>

#include "base/asio.h"
#include "base/scope.h"

namespace vexlin {

// The most loops the CPUs alone ask for: beyond a few, the streams of one client gain little and
// each loop costs a thread.
inline constexpr std::size_t kMaxAutomaticLoops = 4;
// The most loops VEXLIN_LOOPS may ask for.
inline constexpr std::size_t kMaxLoops = 64;

// How many loops a client runs: `requested` (VEXLIN_LOOPS) when it is a whole number from 1 to
// kMaxLoops, else the CPUs the process may use, at most kMaxAutomaticLoops.
std::size_t loopCount(std::optional<std::string_view> requested, std::size_t cpus);

// loopCount from the environment and sched_getaffinity.
std::size_t loopCountForProcess();

class StreamLoops {
 public:
  // A stream: made on the home loop with the scope that ends it, run on the loop chosen for it.
  using StreamFn = std::function<Task<void>(Scope)>;

  // `count` loops in all: the home loop (`home`, the caller's) and count - 1 threads started here.
  StreamLoops(asio::any_io_executor home, std::size_t count);
  // stop().
  ~StreamLoops();
  StreamLoops(const StreamLoops&) = delete;
  StreamLoops& operator=(const StreamLoops&) = delete;

  std::size_t count() const { return others_.size() + 1; }

  // Starts a stream on the loop with the fewest streams (the home loop first among equals, the
  // others in turn). Cancelling
  // `scope` (a home loop scope) ends it; `finished` runs on the home loop once it has ended, its
  // last byte relayed and its connections closed. On the home loop only.
  void start(const Scope& scope, const StreamFn& stream, std::function<void()> finished);

  // Runs a stream on the loop of `executor` (the caller's), with `finished` after it; the way
  // without loops to choose from.
  static void runHere(asio::any_io_executor executor, Task<void> stream,
                      std::function<void()> finished);

  // Streams running on each loop, the home loop first (for tests and benchmarks).
  std::vector<std::size_t> streamsPerLoop() const;

  // Lets the other loops finish what they run (a second at most: when it is called every stream
  // has normally ended), then stops and joins them. Never from one of the other loops' threads;
  // a second call does nothing more.
  void stop();

 private:
  struct Loop {
    asio::io_context context{1};
    std::optional<asio::executor_work_guard<asio::io_context::executor_type>> guard;
    std::thread thread;
    std::atomic<std::size_t> streams{0};
  };

  asio::any_io_executor home_;
  std::atomic<std::size_t> homeStreams_{0};
  std::vector<std::unique_ptr<Loop>> others_;
  std::size_t turn_ = 0;
};

}  // namespace vexlin
