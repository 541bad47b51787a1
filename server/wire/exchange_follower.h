#pragma once

// Follows the HTTP/1 exchanges on one visitor connection of an http tunnel, from the bytes as
// they pass, so that each request is checked and routed by its own Host: the requests for the
// stream's own host go on in the stream, and the first one for any other host (or one whose head
// is refused) is held back, with all that follows it, until every answer to what went before
// has reached the visitor; then the connection is routed afresh. Responses pass untouched; they
// are read only for where each ends. After a switch of protocols (101, or a CONNECT answered
// 2xx) nothing is followed any more.
//
// Free of sockets, on one loop: the visitor's relay asks what of its bytes may go on, the
// client's relay tells what it sent on to the visitor. With a Forwarding, every request head
// that goes on carries the forwarding headers (forwarded()).

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "wire/forwarded_headers.h"

namespace vexlin::server {

class ExchangeFollower {
 public:
  // `host`: the stream's own host as a Host names it, lower case, without a port.
  explicit ExchangeFollower(std::string host, std::optional<Forwarding> forwarding = {});
  ~ExchangeFollower();
  ExchangeFollower(ExchangeFollower&&) noexcept;
  ExchangeFollower& operator=(ExchangeFollower&&) noexcept;

  enum class Next {
    Read,     // everything after `deliver` is the start of a head still to come: read more
    Wait,     // a request asked to switch protocols: what follows waits for its answer
    Reroute,  // a head for another host, or one that is refused, starts at `deliver`
  };
  struct Step {
    std::size_t deliver = 0;  // bytes from the front that go on in the stream now
    Next next = Next::Read;
    // With a Forwarding: a request head lies within `deliver`, and what goes on in their place
    // is forwarded().
    bool rewrite = false;
  };
  // Whether a request whose head passed the checks may go on in this stream, given its
  // Authorization value (empty when it has none, or more than one). A request it refuses is held
  // back as one for another host is, and the connection is routed afresh, that request first.
  using Admit = std::function<bool(std::string_view authorization)>;
  void admitWith(Admit admit);

  // The visitor's bytes that have not gone on yet, in order: those held back last time (which
  // are given again, first) and the new ones.
  Step fromVisitor(std::string_view bytes);

  // Appends to `out` what goes on for the first `deliver` bytes of the last fromVisitor's
  // `bytes` (given again): the same bytes, each request head among them with the forwarding
  // headers.
  void forwarded(std::string_view bytes, std::string& out) const;

  // Bytes the client sent to the visitor, in order, before they are written.
  void fromClient(std::string_view bytes);

  // Every request that went on has had its whole answer, and an answer that ends only with the
  // connection or says "Connection: close" did not come: a held request may take the connection.
  bool settled() const;

  // Nothing is followed any more: every byte goes on both ways.
  bool switched() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace vexlin::server
