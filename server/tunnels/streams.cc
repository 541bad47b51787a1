#include "tunnels/streams.h"

#include <openssl/rand.h>

#include "base/text.h"
#include "wire/http_head.h"

namespace vexlin::server {

std::string newStreamId() {
  unsigned char random[16];
  RAND_bytes(random, sizeof random);
  return lowerHex(random, sizeof random);
}

std::string StreamTable::add(std::shared_ptr<LiveTunnel> tunnel, std::shared_ptr<StreamEnd> end) {
  std::string id = prefix_ + newStreamId();
  // The wait ends with the tunnel, or as soon as the stream is taken: a stream that got its data
  // connection holds nothing here.
  Scope wait = tunnel->scope.child();
  ++tunnel->pendingStreams;
  end->counters = tunnel->counters;
  pending_.emplace(id, Pending{Claimed{std::move(tunnel), std::move(end)}, wait});
  spawn(executor_, expire(this, id, std::move(wait)));
  return id;
}

std::optional<StreamTable::Claimed> StreamTable::take(std::string_view id) {
  auto it = pending_.find(id);
  if (it == pending_.end()) return std::nullopt;
  Claimed claimed = std::move(it->second.claimed);
  it->second.wait.cancel();
  pending_.erase(it);
  --claimed.tunnel->pendingStreams;
  return claimed;
}

Result<StreamTable::Claimed> StreamTable::claim(std::string_view id, const Account& account) {
  auto unknown = [] {
    return std::unexpected(refusal(404, "no stream with this id is waiting\n"));
  };
  auto it = pending_.find(id);
  if (it == pending_.end()) return unknown();
  if (it->second.claimed.tunnel->owner.id != account.id)
    return std::unexpected(refusal(403, "this stream belongs to another token\n"));
  if (it->second.claimed.tunnel->scope.cancelled()) {
    auto claimed = take(id);
    claimed->end->abandon();
    return unknown();
  }
  return *take(id);
}

void StreamTable::drop(std::string_view id) {
  if (auto claimed = take(id)) claimed->end->abandon();
}

void StreamTable::abandonAll() {
  auto pending = std::move(pending_);
  pending_.clear();
  for (auto& [id, waiting] : pending) {
    waiting.wait.cancel();
    --waiting.claimed.tunnel->pendingStreams;
    waiting.claimed.end->abandon();
  }
}

Task<void> StreamTable::expire(StreamTable* table, std::string id, Scope wait) {
  // Ends early when the stream is taken (then nothing is left to do) or its tunnel ends.
  co_await wait.sleep(table->arrivalLimit_);
  if (auto claimed = table->take(id)) {
    claimed->tunnel->withdraw(id);
    claimed->end->abandon();
  }
}

}  // namespace vexlin::server
