/*
 * Turns store changes into server-sent event text for one reader. The store's callback formats
 * each change and push() queues it, while next() waits on a timer and hands over everything queued
 * as one string. push() and close() cancel that timer to wake the waiting reader early.
 */
#include "inspect/event_feed.h"

#include "inspect/json.h"

namespace vexlin {

EventFeed::EventFeed(asio::any_io_executor executor, ExchangeStore& store,
                     std::chrono::steady_clock::duration keepAlive)
    : keepAlive_(keepAlive), wake_(std::make_unique<asio::steady_timer>(executor)) {
  // A browser reconnects after a second when the feed breaks.
  push("retry: 1000\n\n");
  watch_ = store.watch([this](ExchangeStore::Event event, const RecordedExchange* exchange) {
    if (event == ExchangeStore::Event::cleared) {
      push("event: clear\ndata: {}\n\n");
    } else {
      push("event: exchange\ndata: " + exchangeSummaryJson(*exchange) + "\n\n");
    }
  });
}

EventFeed::~EventFeed() = default;

void EventFeed::push(std::string event) {
  if (closed_) return;
  queued_ += event.size();
  queue_.push_back(std::move(event));
  // A reader that does not keep up is let go rather than held in memory.
  if (queued_ > kFeedBacklogLimit) {
    // Dropping the backlog makes next() end at once instead of sending it first.
    queue_.clear();
    close();
  }
  wake_->cancel();
}

void EventFeed::close() {
  closed_ = true;
  watch_.reset();
  wake_->cancel();
}

Task<std::optional<std::string>> EventFeed::next() {
  if (queue_.empty() && !closed_) {
    wake_->expires_after(keepAlive_);
    auto [ec] = co_await wake_->async_wait(kAwait);
    // No error means the timer ran out; a cancelled wait falls through to the queue or the end.
    if (!ec && queue_.empty() && !closed_) co_return ": keep-alive\n\n";
  }
  if (queue_.empty()) co_return std::nullopt;
  std::string out;
  for (auto& event : queue_) out += event;
  queue_.clear();
  queued_ = 0;
  co_return out;
}

}  // namespace vexlin
