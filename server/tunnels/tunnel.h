#pragma once

// A tunnel while its control connection lives: what it is, whose it is, and the queue of
// messages to its client (stream announcements come from other tasks than the one writing).

#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/asio.h"
#include "base/completion.h"
#include "base/scope.h"
#include "metrics.h"
#include "state/tokens.h"

namespace vexlin::server {

class WebSocketHolder;

class LiveTunnel {
 public:
  LiveTunnel(asio::any_io_executor executor, Scope scope, Account owner, std::string type,
             std::string name, std::string endpoint)
      : scope(std::move(scope)),
        owner(std::move(owner)),
        type(std::move(type)),
        name(std::move(name)),
        endpoint(std::move(endpoint)),
        notifier_(std::move(executor)) {}

  const Scope scope;  // cancelled when the control connection ends; every stream runs in it
  const Account owner;
  const std::string type;  // "http", "tcp" or "udp"
  const std::string name;
  const std::string endpoint;  // the client's dashboard endpoint, a label of its metrics
  std::string url;
  // Closes the control connection with a final code and this reason.
  std::function<void(std::string reason)> endForGood;
  std::size_t pendingStreams = 0;            // announced, data connection not yet here
  std::shared_ptr<TunnelCounters> counters;  // shared with its streams
  // Bytes of messages that may wait for the control connection (0: no bound). A client that
  // reads nothing must not grow the server: beyond it, visitors are turned away.
  std::size_t maxQueued = 0;

  // Whether the announcement of a stream with a preface of `prefaceBytes` (Base64) fits in
  // what may wait for the client.
  bool roomFor(std::size_t prefaceBytes) const;
  // Queues the announcement of a stream; the preface is Base64 text, empty for none.
  void announce(std::string_view id, std::string_view preface);
  // The stream ended before its client came for it: its announcement, if it still waits, is
  // dropped.
  void withdraw(std::string_view id);

  // Queues a message for the client.
  void send(std::string text);
  // The next queued message; nothing once the scope is cancelled.
  Task<std::optional<std::string>> next();

 private:
  struct Outgoing {
    std::string text;
    std::string streamId;  // of an announcement; empty for other messages
  };
  void queue(Outgoing message);

  std::deque<Outgoing> outbox_;
  std::size_t queued_ = 0;  // bytes of the texts in outbox_
  Notifier notifier_;
};

}  // namespace vexlin::server
