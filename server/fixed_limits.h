#pragma once

// The server's fixed limits, each a value with its default here. Operators set the others
// (options.h); these only the tests shorten: a test build of the server reads them from
// VEXLIN_SERVER_TEST_LIMITS (main.cc). Not "limits.h": that name is the C library's.

#include <chrono>
#include <cstddef>
#include <string_view>

#include "base/error.h"

namespace vexlin::server {

struct Limits {
  using Duration = std::chrono::steady_clock::duration;
  // A refusal or short answer written to a peer that reads nothing must not hold its connection.
  Duration answer = std::chrono::seconds(5);
  // A WebSocket's opening and closing handshakes: the upgrade answer, and the peer's answer to
  // the server's close frame on a control connection.
  Duration handshake = std::chrono::seconds(10);
  // A control connection's open request, from the upgrade on.
  Duration openRequest = std::chrono::seconds(10);
  // A control connection silent this long, pings unanswered, is closed (pinged at half of it);
  // one whose messages the client takes none of for as long, too.
  Duration idle = std::chrono::seconds(60);
  // The largest message a client may send on its control connection.
  std::size_t controlMessage = 64 * 1024;
  // At shutdown: the clients answering the close frames, then the tasks unwinding.
  Duration shutdownCloseAnswer = std::chrono::seconds(2);
  Duration shutdownUnwind = std::chrono::seconds(2);
};

// `base` with the limits named in `text` changed: "NAME=VALUE" joined by commas, NAME a member
// above, VALUE a whole number followed by "ms" or "s" (a byte count for controlMessage).
Result<Limits> parseLimits(std::string_view text, Limits base = {});

}  // namespace vexlin::server
