#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "base/error.h"
#include "base/scope.h"
#include "inspect/store.h"

namespace vexlin {

// How long a replayed request may wait for its whole answer.
inline constexpr std::chrono::seconds kReplayTimeLimit{30};

// The request of an exchange as it is sent again: the request line, the recorded fields in their
// order, and the body (as one chunk when it came in chunks). Fails when the exchange holds no
// request or only the first part of its body.
Result<std::string> replayRequest(const RecordedExchange& exchange);

// Sends the exchange's request again, straight to its tunnel's local target (not through the
// tunnel), and records the answer in the store as a new exchange marked as its replay. Returns
// the new exchange's id at once; the answer fills it in later. The attempt ends when the answer
// is complete, the time limit passes, or the scope is cancelled.
Result<std::uint64_t> startReplay(asio::any_io_executor executor, Scope scope,
                                  std::shared_ptr<ExchangeStore> store,
                                  const RecordedExchange& exchange,
                                  std::chrono::steady_clock::duration timeLimit = kReplayTimeLimit);

}  // namespace vexlin
