#include "tunnel/stream_loops.h"

#include <sched.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <chrono>
#include <cstdlib>
#include <exception>
#include <utility>

#include "base/log.h"
#include "base/text.h"

namespace vexlin {

std::size_t loopCount(std::optional<std::string_view> requested, std::size_t cpus) {
  if (requested && !requested->empty() && requested->size() <= 2 && allDigits(*requested)) {
    std::size_t n = 0;
    for (char c : *requested) n = n * 10 + static_cast<std::size_t>(c - '0');
    if (n >= 1 && n <= kMaxLoops) return n;
  }
  if (cpus < 1) cpus = 1;
  return cpus < kMaxAutomaticLoops ? cpus : kMaxAutomaticLoops;
}

std::size_t loopCountForProcess() {
  std::optional<std::string_view> requested;
  if (const char* value = std::getenv("VEXLIN_LOOPS")) requested = value;
  cpu_set_t cpus;
  CPU_ZERO(&cpus);
  std::size_t usable = 1;
  if (sched_getaffinity(0, sizeof cpus, &cpus) == 0) usable = CPU_COUNT(&cpus);
  return loopCount(requested, usable);
}

namespace {

// A stream on the home loop: as it always ran, on the scope it was given.
Task<void> runAtHome(Task<void> stream, std::function<void()> finished,
                     std::atomic<std::size_t>* streams) {
  try {
    co_await std::move(stream);
  } catch (...) {
    // A stream's bug must not keep its session waiting for it forever.
    logEscapedException(std::current_exception());
  }
  if (streams) streams->fetch_sub(1, std::memory_order_relaxed);
  finished();
}

// A stream on another loop. Its end is reported home by a post; the link that cancels it from
// the home loop's scope is dropped there too, since it belongs to that scope.
Task<void> runAway(Task<void> stream, asio::any_io_executor home,
                   std::shared_ptr<Scope::Registration> link, std::function<void()> finished,
                   std::atomic<std::size_t>& streams) {
  try {
    co_await std::move(stream);
  } catch (...) {
    logEscapedException(std::current_exception());
  }
  streams.fetch_sub(1, std::memory_order_relaxed);
  asio::post(home, [link = std::move(link), finished = std::move(finished)]() mutable {
    link.reset();
    finished();
  });
}

}  // namespace

StreamLoops::StreamLoops(asio::any_io_executor home, std::size_t count) : home_(std::move(home)) {
  for (std::size_t i = 1; i < count; ++i) {
    auto loop = std::make_unique<Loop>();
    loop->guard.emplace(loop->context.get_executor());
    // The loop's descriptors (its epoll, wake-up and timer descriptors) are made now, not by its
    // first stream: the client holds the same descriptors however many streams came and went.
    asio::ip::tcp::socket makesTheReactor(loop->context);
    others_.push_back(std::move(loop));
  }
  for (auto& loop : others_) {
    loop->thread = std::thread([context = &loop->context] {
      // An exception escaping a handler is a bug: log it and keep the loop serving the rest.
      for (;;) {
        try {
          context->run();
          return;
        } catch (...) {
          logEscapedException(std::current_exception());
        }
      }
    });
  }
}

StreamLoops::~StreamLoops() { stop(); }

void StreamLoops::start(const Scope& scope, const StreamFn& stream,
                        std::function<void()> finished) {
  // The least loaded loop. The home loop wins among equals: a stream that stays home starts
  // without waking another thread, so streams that come one at a time cost no hop. The other
  // loops take turns among equals, looking from the one after the last chosen. Their counts are
  // read as they are: a count that is a stream behind costs nothing but balance.
  std::size_t best = 0;
  std::size_t bestLoad = homeStreams_.load(std::memory_order_relaxed);
  const std::size_t others = others_.size();
  for (std::size_t step = 0; step < others && bestLoad > 0; ++step) {
    const std::size_t i = (turn_ + step) % others;
    if (const std::size_t l = others_[i]->streams.load(std::memory_order_relaxed); l < bestLoad) {
      best = i + 1;
      bestLoad = l;
    }
  }
  if (best > 0) turn_ = best % others;

  if (best == 0) {
    homeStreams_.fetch_add(1, std::memory_order_relaxed);
    spawn(home_, runAtHome(stream(scope), std::move(finished), &homeStreams_));
    return;
  }
  Loop& loop = *others_[best - 1];
  loop.streams.fetch_add(1, std::memory_order_relaxed);
  asio::any_io_executor executor = loop.context.get_executor();
  // The stream's scopes live on its loop: a root of their own, cancelled by a post when the home
  // scope is. Made here, touched only there from now on.
  Scope remote;
  auto link = std::make_shared<Scope::Registration>(
      scope.onCancel([executor, remote] { asio::post(executor, [remote] { remote.cancel(); }); }));
  spawn(executor,
        runAway(stream(remote), home_, std::move(link), std::move(finished), loop.streams));
}

void StreamLoops::runHere(asio::any_io_executor executor, Task<void> stream,
                          std::function<void()> finished) {
  spawn(std::move(executor), runAtHome(std::move(stream), std::move(finished), nullptr));
}

std::vector<std::size_t> StreamLoops::streamsPerLoop() const {
  std::vector<std::size_t> counts{homeStreams_.load(std::memory_order_relaxed)};
  for (const auto& loop : others_) counts.push_back(loop->streams.load(std::memory_order_relaxed));
  return counts;
}

void StreamLoops::stop() {
  for (auto& loop : others_) loop->guard.reset();  // a loop with no work left returns from run()
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(1);
  for (auto& loop : others_) {
    while (!loop->context.stopped() && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    loop->context.stop();
  }
  for (auto& loop : others_) {
    if (loop->thread.joinable()) loop->thread.join();
  }
}

}  // namespace vexlin
