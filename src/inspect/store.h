#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <vector>

#include "inspect/exchange_record.h"

namespace vexlin {

inline constexpr std::size_t kKeptExchanges = 500;
inline constexpr std::size_t kKeptBodyBytes = 64 * 1024;

// The most recent exchanges, in memory: at most `capacity` of them, each body cut at `bodyLimit`
// bytes, so that memory stays bounded whatever goes through the tunnels. Used on the event loop
// only.
class ExchangeStore {
 public:
  enum class Event { added, changed, cleared };
  using Watcher = std::function<void(Event, const RecordedExchange*)>;

  explicit ExchangeStore(std::size_t capacity = kKeptExchanges,
                         std::size_t bodyLimit = kKeptBodyBytes);

  std::size_t bodyLimit() const { return bodyLimit_; }

  // Keeps exchange under a new id, dropping the oldest beyond capacity, and tells the watchers.
  // The caller may go on filling the exchange in and report each step with changed().
  std::shared_ptr<RecordedExchange> add(RecordedExchange exchange);
  void changed(const RecordedExchange& exchange);

  // Newest first.
  std::vector<std::shared_ptr<const RecordedExchange>> newestFirst() const;
  std::shared_ptr<const RecordedExchange> find(std::uint64_t id) const;
  std::size_t size() const { return kept_.size(); }
  // The id given last (0 before the first).
  std::uint64_t lastId() const { return lastId_; }
  void clear();

  // A number for each new stream, so that its exchanges can be told apart from others.
  std::uint64_t nextStream() { return ++lastStream_; }

  // Calls watcher on every change until the returned handle is dropped.
  [[nodiscard]] std::shared_ptr<void> watch(Watcher watcher);

 private:
  void notify(Event event, const RecordedExchange* exchange);

  std::size_t capacity_;
  std::size_t bodyLimit_;
  std::uint64_t lastId_ = 0;
  std::uint64_t lastStream_ = 0;
  std::deque<std::shared_ptr<RecordedExchange>> kept_;  // oldest first
  std::uint64_t lastWatcher_ = 0;
  std::shared_ptr<std::map<std::uint64_t, Watcher>> watchers_;
};

}  // namespace vexlin
