/*
 * Keeps recent exchanges in a bounded queue and tells watchers of each addition, change and
 * clearing. Entries are shared with whoever fills them in, so one may outlive its place in the
 * queue; its stored flag then silences further change events.
 */
#include "inspect/store.h"

#include <algorithm>

namespace vexlin {

void RecordedBody::append(std::string_view more, std::size_t limit) {
  size += more.size();
  // With a limit of 10 and 8 bytes kept, 5 more leave room for 2: size grows by 5, 2 bytes are
  // added and cut is set.
  std::size_t room = bytes.size() < limit ? limit - bytes.size() : 0;
  if (more.size() > room) cut = true;
  bytes.append(more.substr(0, room));
}

const char* stateName(RecordedExchange::State state) {
  switch (state) {
    case RecordedExchange::State::pending:
      return "pending";
    case RecordedExchange::State::complete:
      return "complete";
    case RecordedExchange::State::upgraded:
      return "upgraded";
    case RecordedExchange::State::noResponse:
      return "no response";
    case RecordedExchange::State::notHttp:
      return "not HTTP";
    case RecordedExchange::State::failed:
      return "failed";
  }
  return "unknown";
}

ExchangeStore::ExchangeStore(std::size_t capacity, std::size_t bodyLimit)
    : capacity_(std::max<std::size_t>(capacity, 1)),
      bodyLimit_(bodyLimit),
      watchers_(std::make_shared<std::map<std::uint64_t, Watcher>>()) {}

std::shared_ptr<RecordedExchange> ExchangeStore::add(RecordedExchange exchange) {
  exchange.id = ++lastId_;
  exchange.stored = true;
  auto kept = std::make_shared<RecordedExchange>(std::move(exchange));
  kept_.push_back(kept);
  while (kept_.size() > capacity_) {
    // A recorder may still hold this entry and go on filling it in.
    kept_.front()->stored = false;
    kept_.pop_front();
  }
  notify(Event::added, kept.get());
  return kept;
}

void ExchangeStore::changed(const RecordedExchange& exchange) {
  if (exchange.stored) notify(Event::changed, &exchange);
}

std::vector<std::shared_ptr<const RecordedExchange>> ExchangeStore::newestFirst() const {
  return {kept_.rbegin(), kept_.rend()};
}

std::shared_ptr<const RecordedExchange> ExchangeStore::find(std::uint64_t id) const {
  // Ids increase from oldest to newest.
  auto at = std::lower_bound(kept_.begin(), kept_.end(), id,
                             [](const auto& kept, std::uint64_t want) { return kept->id < want; });
  if (at == kept_.end() || (*at)->id != id) return nullptr;
  return *at;
}

// lastId_ is not reset, so an id from before the clearing is never given to another exchange.
void ExchangeStore::clear() {
  for (auto& kept : kept_) kept->stored = false;
  kept_.clear();
  notify(Event::cleared, nullptr);
}

std::shared_ptr<void> ExchangeStore::watch(Watcher watcher) {
  std::uint64_t id = ++lastWatcher_;
  watchers_->emplace(id, std::move(watcher));
  std::weak_ptr<std::map<std::uint64_t, Watcher>> weak = watchers_;
  // The deleter runs although the pointer is null, so the handle compares equal to nullptr while
  // it still holds the registration. The weak pointer lets it outlive the store.
  return std::shared_ptr<void>(nullptr, [weak, id](void*) {
    if (auto watchers = weak.lock()) watchers->erase(id);
  });
}

void ExchangeStore::notify(Event event, const RecordedExchange* exchange) {
  // A watcher may drop its own registration while being told.
  auto watchers = *watchers_;
  for (auto& [id, watcher] : watchers) {
    // The loop runs over a copy, so the live map is asked whether an earlier watcher removed this
    // one. Watchers added meanwhile first hear of the next event.
    if (watchers_->contains(id)) watcher(event, exchange);
  }
}

}  // namespace vexlin
