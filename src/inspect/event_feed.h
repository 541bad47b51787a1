#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <chrono>
#include <cstddef>
#include <deque>
#include <memory>
#include <optional>
#include <string>

#include "inspect/store.h"
#include "local/exchange.h"

namespace vexlin {

// How often an idle feed sends a comment, so that a browser that went away is noticed.
inline constexpr std::chrono::seconds kFeedKeepAlive{15};
// Events a reader may fall behind by, in bytes, before its feed ends (the page then reconnects
// and loads the list afresh).
inline constexpr std::size_t kFeedBacklogLimit = 1 << 20;

// The store's changes as server-sent events, for one reader: "exchange" with the summary of an
// exchange that was added or changed, "clear" when the store was emptied.
class EventFeed : public BodyStream {
 public:
  EventFeed(asio::any_io_executor executor, ExchangeStore& store,
            std::chrono::steady_clock::duration keepAlive = kFeedKeepAlive);
  ~EventFeed() override;

  Task<std::optional<std::string>> next() override;

  // Ends the feed: next() gives nothing once what is queued has gone.
  void close();

 private:
  void push(std::string event);

  std::deque<std::string> queue_;
  std::size_t queued_ = 0;
  bool closed_ = false;
  std::chrono::steady_clock::duration keepAlive_;
  std::unique_ptr<asio::steady_timer> wake_;
  std::shared_ptr<void> watch_;
};

}  // namespace vexlin
