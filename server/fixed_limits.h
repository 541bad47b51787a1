#pragma once

// The server's fixed limits, each a value with its default here. Operators set the others
// (options.h); these only the tests shorten, in the tests' build of the server (testLimits). Not
// "limits.h": that name is the C library's.

#include <chrono>
#include <cstddef>
#include <string_view>

#include "base/error.h"

namespace vexlin::server {

// The default of --stall-limit (options.h), where the data connection's limits start too.
inline constexpr std::chrono::seconds kDefaultStallLimit{60};

// What the metrics listener allows its scrapers.
struct MetricsLimits {
  // Scrapes answered at once; one more is answered 503 at once. Each holds its page (megabytes
  // with thousands of tunnels) until its scraper has read it.
  std::size_t scrapes = 8;
  // Snapshots of the counters, taken on the loop that routes visitors (about 2 ms for 3,000
  // tunnels), are this far apart at least; scrapes that ask meanwhile share the next page.
  // Monitoring scrapes every few seconds or less often; scrapers in a loop get a page a second.
  std::chrono::steady_clock::duration spacing = std::chrono::seconds(1);
  // A request head must be complete this long after its connection came.
  std::chrono::steady_clock::duration head = std::chrono::seconds(10);
  // A scraper must have read its whole page and hung up this long after the page was ready;
  // then its connection is reset. Prometheus gives up on a scrape after 10 s unless told
  // otherwise.
  std::chrono::steady_clock::duration answer = std::chrono::seconds(10);
};

struct Limits {
  using Duration = std::chrono::steady_clock::duration;
  // A refusal or short answer written to a peer that reads nothing must not hold its connection.
  Duration answer = std::chrono::seconds(5);
  // A WebSocket's opening and closing handshakes: the upgrade answer, and the peer's answer to
  // the server's close frame on a control connection.
  Duration handshake = std::chrono::seconds(10);
  // A data connection's client answering the server's close frame.
  Duration dataCloseAnswer = std::chrono::seconds(10);
  // A control connection's open request, from the upgrade on.
  Duration openRequest = std::chrono::seconds(10);
  // A WebSocket (control or data connection) silent this long, pings unanswered, is closed
  // (pinged at half of it); a control connection whose messages the client takes none of for as
  // long, too.
  Duration idle = std::chrono::seconds(60);
  // The largest message a client may send on its control connection.
  std::size_t controlMessage = 64 * 1024;
  // Password checks of http visitors (a crypt() each, tens of milliseconds for yescrypt) running
  // or queued on the shared worker pool at once: four for each of its 8 threads. A visitor whose
  // check would be one more is answered 503 with Retry-After, so that a flood of wrong passwords
  // cannot hold up every other visitor's check for long.
  std::size_t passwordChecks = 32;
  // At shutdown: the clients answering the close frames, then the tasks unwinding.
  Duration shutdownCloseAnswer = std::chrono::seconds(2);
  Duration shutdownUnwind = std::chrono::seconds(2);
  // The metrics listener's (the names in parseLimits: metricsHead, metricsAnswer,
  // metricsSpacing, metricsScrapes).
  MetricsLimits metrics;
};

// `base` with the limits named in `text` changed: "NAME=VALUE" joined by commas, NAME a member
// above, VALUE a whole number followed by "ms" or "s" (a count for controlMessage,
// passwordChecks and metricsScrapes).
Result<Limits> parseLimits(std::string_view text, Limits base = {});

// The limits of the tests' build of the server (tests/server_test_limits.cc), linked
// into it alone.
Result<Limits> testLimits();

}  // namespace vexlin::server
