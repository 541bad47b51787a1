#include "listeners/metrics_listener.h"

#include <unistd.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>
#include <cstdint>
#include <exception>
#include <expected>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>

#include "base/accept_loop.h"
#include "base/completion.h"
#include "base/deadline.h"
#include "base/linger.h"
#include "base/log.h"
#include "loops.h"
#include "wire/http_head.h"

namespace vexlin::server {
namespace {

using PageAnswer = std::shared_ptr<const std::string>;
using TakeSnapshot = std::function<void(MetricsSnapshot&)>;

// The metrics listener's event loop, on a thread of its own for as long as this lives. What is
// still running there when this goes is stopped, and destroyed here.
class MetricsThread {
 public:
  MetricsThread() : guard_(context_.get_executor()), thread_([this] { context_.run(); }) {}
  ~MetricsThread() {
    guard_.reset();
    context_.stop();
    thread_.join();
  }
  MetricsThread(const MetricsThread&) = delete;
  MetricsThread& operator=(const MetricsThread&) = delete;

  asio::any_io_executor executor() { return context_.get_executor(); }

 private:
  asio::io_context context_{1};
  asio::executor_work_guard<asio::io_context::executor_type> guard_;
  std::thread thread_;
};

// Where a snapshot taken on the owner's loop meets the metrics loop's task waiting for it. The
// owner's job holds nothing of the metrics loop but this, and hands the snapshot over only while
// the task still waits, so that either loop may end first.
struct SnapshotHandoff {
  std::mutex mutex;
  std::optional<asio::any_io_executor> waiter;  // under mutex; reset when the task leaves

  // On the metrics loop only.
  std::optional<MetricsSnapshot> snapshot;
  std::exception_ptr error;
  asio::steady_timer* wake = nullptr;
};

// A snapshot taken on the loop of `owner`, with room for `tunnels` and `textBytes`.
Task<MetricsSnapshot> snapshotOn(asio::any_io_executor owner, std::shared_ptr<TakeSnapshot> take,
                                 std::size_t tunnels, std::size_t textBytes) {
  asio::any_io_executor executor = co_await asio::this_coro::executor;
  auto handoff = std::make_shared<SnapshotHandoff>();
  handoff->waiter = executor;
  asio::steady_timer wake(executor, asio::steady_timer::time_point::max());
  handoff->wake = &wake;
  struct Leave {
    std::shared_ptr<SnapshotHandoff> handoff;
    ~Leave() {
      handoff->wake = nullptr;
      std::lock_guard lock(handoff->mutex);
      handoff->waiter.reset();
    }
  } leave{handoff};
  asio::post(owner, [handoff, take, tunnels, textBytes] {
    std::optional<MetricsSnapshot> snapshot;
    std::exception_ptr error;
    try {
      snapshot.emplace();
      snapshot->reserve(tunnels, textBytes);
      (*take)(*snapshot);
    } catch (...) {
      snapshot.reset();
      error = std::current_exception();
    }
    std::lock_guard lock(handoff->mutex);
    if (!handoff->waiter) return;
    asio::post(*handoff->waiter, [handoff, snapshot = std::move(snapshot), error]() mutable {
      handoff->snapshot = std::move(snapshot);
      handoff->error = error;
      if (handoff->wake) handoff->wake->cancel();
    });
  });
  while (!handoff->snapshot && !handoff->error) co_await wake.async_wait(kAwait);
  if (handoff->error) std::rethrow_exception(handoff->error);
  co_return std::move(*handoff->snapshot);
}

// The answers to GET /metrics, made on the metrics loop. A scrape gets a page whose snapshot was
// taken after it asked. The owner's loop is left alone for `spacing` after each snapshot, and
// every scrape that asks before the next one is asked for shares its page: however many scrapers
// ask, the owner's loop spends at most one snapshot per `spacing` on them.
class MetricsPages {
 public:
  MetricsPages(asio::any_io_executor executor, asio::any_io_executor owner, TakeSnapshot take,
               std::chrono::steady_clock::duration spacing)
      : made_(executor),
        spacer_(executor),
        owner_(std::move(owner)),
        take_(std::make_shared<TakeSnapshot>(std::move(take))),
        spacing_(spacing) {}

  // The whole answer, head and page.
  Task<PageAnswer> next() {
    const std::uint64_t wanted = taken_ + 1;  // the first round whose snapshot is still to come
    while (finished_ < wanted) {
      if (making_) {
        co_await made_.wait();
        continue;
      }
      making_ = true;
      // Whatever becomes of this round, its waiters wake: one of them makes the next.
      MakingDone done{this};
      spacer_.expires_at(lastTakenAt_ + spacing_);
      co_await spacer_.async_wait(kAwait);
      const std::uint64_t round = ++taken_;
      MetricsSnapshot snapshot = co_await snapshotOn(owner_, take_, lastTunnels_, lastTextBytes_);
      lastTakenAt_ = std::chrono::steady_clock::now();
      lastTunnels_ = snapshot.size();
      lastTextBytes_ = snapshot.textBytes();
      Headers type{{"Content-Type", "text/plain; version=0.0.4; charset=utf-8"}};
      answer_ = std::make_shared<const std::string>(answerText(200, metricsText(snapshot), type));
      finished_ = round;
    }
    co_return answer_;
  }

 private:
  struct MakingDone {
    MetricsPages* pages;
    ~MakingDone() {
      pages->making_ = false;
      pages->made_.notify();
    }
  };

  Notifier made_;
  asio::steady_timer spacer_;
  asio::any_io_executor owner_;
  std::shared_ptr<TakeSnapshot> take_;  // shared with the owner's jobs
  std::chrono::steady_clock::duration spacing_;
  std::chrono::steady_clock::time_point lastTakenAt_;  // when the last snapshot came
  std::uint64_t taken_ = 0;                            // rounds whose snapshot was asked for
  std::uint64_t finished_ = 0;                         // the round of answer_
  bool making_ = false;
  PageAnswer answer_;
  std::size_t lastTunnels_ = 0;  // of the last snapshot: room for the next
  std::size_t lastTextBytes_ = 0;
};

// What the connections of the metrics loop share; each holds it, so that it lives as long as the
// last of them however the loop ends.
struct MetricsState {
  MetricsState(asio::any_io_executor executor, asio::any_io_executor owner, TakeSnapshot take,
               MetricsLimits limits)
      : executor(executor),
        limits(limits),
        pages(executor, std::move(owner), std::move(take), limits.spacing) {}

  asio::any_io_executor executor;
  MetricsLimits limits;
  MetricsPages pages;
  std::size_t scrapes = 0;  // connections holding or waiting for a page
};

// A connection closed with a reset: the kernel drops at once what its peer has not taken.
void resetConnection(ByteStream& transport) {
  ErrorCode ignored;
  transport.socket().set_option(asio::socket_base::linger(true, 0), ignored);
  transport.close();
}

Task<void> answerMetrics(std::shared_ptr<MetricsState> state, tcp::socket socket) {
  ByteStream transport(std::move(socket));
  Result<RequestHead> head = fail("no request head read");
  {
    Deadline limit(state->executor, state->limits.head, [&transport] { transport.close(); });
    head = co_await readRequestHead(transport);
  }
  if (!head) {
    transport.close();
    co_return;
  }
  std::string_view target = head->request.target();
  if (target.substr(0, target.find('?')) != "/metrics") {
    co_await answerAndClose(transport, 404, "not found\n");
    co_return;
  }
  if (head->request.method() != boost::beast::http::verb::get) {
    // Built before the co_await: see docs/gcc12-coroutine-temporaries.md.
    Headers allow{{"Allow", "GET"}};
    co_await answerAndClose(transport, 405, "only GET is allowed here\n", std::move(allow));
    co_return;
  }
  // The one too many learns it at once rather than after the others' time limits.
  if (state->scrapes >= state->limits.scrapes) {
    co_await answerAndClose(transport, 503, "too many scrapes at once\n");
    co_return;
  }
  struct Scraping {
    MetricsState* state;
    ~Scraping() { --state->scrapes; }
  } scraping{state.get()};
  ++state->scrapes;
  PageAnswer answer = co_await state->pages.next();
  // A scraper that has not taken its page by then never will: what the kernel still holds for
  // it goes with the connection.
  Deadline limit(state->executor, state->limits.answer,
                 [&transport] { resetConnection(transport); });
  auto [ec, n] = co_await asio::async_write(transport, asio::buffer(*answer), kAwait);
  if (!ec) co_await lingerAfterAnswer(transport, transport.socket(), 256 * 1024);
  transport.close();
}

// The metrics loop's part: accepts on the listening socket `listener` until `intake` is
// cancelled.
Task<void> acceptScrapes(std::shared_ptr<MetricsState> state, Scope intake, tcp protocol,
                         int listener) {
  tcp::acceptor acceptor(state->executor);
  ErrorCode ec;
  acceptor.assign(protocol, listener, ec);
  if (ec) {
    ::close(listener);
    logLine("metrics listener lost: " + ec.message());
    co_return;
  }
  std::function<void(tcp::socket)> onAccept = [state](tcp::socket socket) {
    spawn(state->executor, answerMetrics(state, std::move(socket)));
  };
  AcceptOptions options{.everyFailurePasses = true};  // the port is kept whatever happens
  co_await acceptLoop(acceptor, intake, onAccept, options);
}

}  // namespace

Task<void> serveMetrics(MetricsSource source, std::shared_ptr<tcp::acceptor> acceptor,
                        MetricsLimits limits) {
  asio::any_io_executor owner = co_await asio::this_coro::executor;
  ErrorCode ec;
  tcp protocol = acceptor->local_endpoint(ec).protocol();
  int listener = ec ? -1 : acceptor->release(ec);
  if (ec) {
    logLine("metrics listener lost: " + ec.message());
    co_return;
  }
  MetricsThread thread;
  // Made here, before the metrics loop uses it; from then on used there only.
  Scope intake;
  auto stopTaking = bridgeScope(source.intake, thread.executor(), intake);
  auto state =
      std::make_shared<MetricsState>(thread.executor(), owner, std::move(source.snapshot), limits);
  spawn(thread.executor(), acceptScrapes(std::move(state), intake, protocol, listener));
  // The root's end ends the metrics loop with what still runs there.
  co_await source.root.wait();
}

Task<void> serveMetrics(Server& server, std::shared_ptr<tcp::acceptor> acceptor) {
  // The page needs no url: the tunnels are copied without it.
  TakeSnapshot snapshot = [&server](MetricsSnapshot& out) {
    out.totals = server.totals.counts();
    server.accountRates.snapshot(out.accounts);
    out.node = server.options.nodeId;
    server.names.forEachLive(
        [&out](const LiveTunnel& t) { out.add(t.name, t.type, t.endpoint, t.counters->counts()); });
  };
  // Named before the co_await: see docs/gcc12-coroutine-temporaries.md.
  MetricsSource source{server.intake, server.root, std::move(snapshot)};
  MetricsLimits limits = server.limits.metrics;
  co_await serveMetrics(std::move(source), std::move(acceptor), limits);
}

}  // namespace vexlin::server
