#pragma once

// Streams announced to a client and waiting for its data connection. A data connection must
// come within the arrival limit (--stream-wait), with the token of the tunnel that announced the
// stream; otherwise the visitor is turned away.

#include <chrono>
#include <expected>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "base/asio.h"
#include "base/scope.h"
#include "state/tokens.h"
#include "tunnels/tunnel.h"
#include "wire/beast_byte_stream.h"

namespace vexlin::server {

class DataConnection;

// The visitor's side of one stream.
class StreamEnd {
 public:
  virtual ~StreamEnd() = default;
  // Relays between the visitor and the stream's data connection until either ends or `scope`
  // is cancelled; both are closed when it returns.
  virtual Task<void> splice(std::shared_ptr<DataConnection> data, Scope scope) = 0;
  // No data connection came: the visitor is turned away.
  virtual void abandon() = 0;
  // Hands the visitor's connection to the loop of `executor`, where the stream is then relayed;
  // false when it must stay on this loop (TLS, a udp tunnel's port), and then nothing moved.
  virtual bool moveTo(const asio::any_io_executor& /*executor*/) { return false; }
  // Ends the visitor's side at once, as a cut (a tcp visitor gets a reset), while the data
  // connection closes in its own time: a revoked token's visitor waits for nothing.
  virtual void cutVisitor() {}
  // The largest message accepted from the data connection; 0 for no limit.
  virtual std::size_t maxMessage() const { return 0; }

  std::shared_ptr<TunnelCounters> counters;  // the tunnel's; set when the stream is added
};

// 128 random bits as 32 lower-case hexadecimal digits.
std::string newStreamId();

class StreamTable {
 public:
  StreamTable(asio::any_io_executor executor, std::chrono::seconds arrivalLimit)
      : executor_(std::move(executor)), arrivalLimit_(arrivalLimit) {}

  // Registers a stream of `tunnel` and gives its id. It is abandoned when no data connection
  // claims it within the limit, or when the tunnel ends first.
  std::string add(std::shared_ptr<LiveTunnel> tunnel, std::shared_ptr<StreamEnd> end);

  struct Claimed {
    std::shared_ptr<LiveTunnel> tunnel;
    std::shared_ptr<StreamEnd> end;
  };
  // Hands the stream to its data connection, or refuses it: 404 when no stream of this id is
  // waiting, 403 for a token other than the tunnel's (the stream waits on for the right one).
  Result<Claimed> claim(std::string_view id, const Account& account);

  std::size_t size() const { return pending_.size(); }

  // Ids begin with this from now on: "NODE-" on a node of a cluster, whose balancer routes each
  // data connection by it.
  void prefixIds(std::string prefix) { prefix_ = std::move(prefix); }
  // The stream could not be announced: its visitor is turned away.
  void drop(std::string_view id);

  // Turns every waiting stream away (the server stops accepting data connections).
  void abandonAll();

 private:
  struct Pending {
    Claimed claimed;
    Scope wait;  // cancelled when the stream is taken
  };

  static Task<void> expire(StreamTable* table, std::string id, Scope wait);
  std::optional<Claimed> take(std::string_view id);

  asio::any_io_executor executor_;
  std::chrono::seconds arrivalLimit_;
  std::map<std::string, Pending, std::less<>> pending_;
  std::string prefix_;
};

}  // namespace vexlin::server
