#pragma once

// The visitor side of an http or tcp stream: a byte stream spliced to the data connection.
// Visitor bytes go to the client as binary messages of at most 32 KiB, one per read; the
// payload of every message from the client goes to the visitor as it arrives.
//
// An http stream carries the requests of its own host only: its exchanges are followed
// (ExchangeFollower), and a request for another host ends the stream once every answer before it
// has reached the visitor; the connection is then routed afresh, that request first.

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/completion.h"
#include "tunnels/streams.h"
#include "wire/beast_byte_stream.h"
#include "wire/exchange_follower.h"

namespace vexlin::server {

class ByteStreamEnd : public StreamEnd, public std::enable_shared_from_this<ByteStreamEnd> {
 public:
  // Where a visitor's connection goes when its next request belongs elsewhere, with the bytes
  // read of that request.
  using Reroute = std::function<void(ByteStream, std::string)>;

  // A tcp visitor.
  explicit ByteStreamEnd(ByteStream visitor) : visitor_(std::move(visitor)) {}
  // An http visitor: `pending` holds its bytes that have not gone on yet (after the preface),
  // with what the follower said of them. When no answer can come it gets a 502.
  ByteStreamEnd(ByteStream visitor, ExchangeFollower follower, std::string pending,
                ExchangeFollower::Next next, Reroute reroute);

  Task<void> splice(std::shared_ptr<DataConnection> data, Scope scope) override;
  void abandon() override;
  bool moveTo(const asio::any_io_executor& executor) override;
  void cutVisitor() override { closeVisitor(); }

 private:
  struct Http {
    ExchangeFollower follower;
    std::string pending;
    ExchangeFollower::Next next;
    Reroute reroute;
    std::optional<Notifier> answered;  // the client's side moved the follower on
    bool ended = false;                // the stream's scope was cancelled
    bool handOff = false;              // the visitor's connection goes on to be routed afresh
  };

  static Task<void> visitorToData(std::shared_ptr<ByteStreamEnd> self,
                                  std::shared_ptr<DataConnection> data);
  static Task<void> followedVisitorToData(std::shared_ptr<ByteStreamEnd> self,
                                          std::shared_ptr<DataConnection> data);
  static Task<void> dataToVisitor(std::shared_ptr<ByteStreamEnd> self,
                                  std::shared_ptr<DataConnection> data);
  static Task<void> badGateway(std::shared_ptr<ByteStreamEnd> self);
  // Holds bytes taken from the account's bucket for `wait`; false when the stream ended meanwhile.
  Task<bool> pace(std::chrono::nanoseconds wait);
  // Waits until the client's side moves the follower on, or the stream ends; false then.
  Task<bool> awaitAnswers();
  void closeVisitor();

  ByteStream visitor_;
  std::optional<Http> http_;
  bool answered_ = false;  // a byte from the client reached the visitor
  bool whole_ = false;     // the client ended the stream and all it sent reached the visitor
  bool handedOff_ = false;

  // The relay's scope, for the waits of an account over its rate.
  std::optional<Scope> stream_;
};

}  // namespace vexlin::server
