#pragma once

// The PROXY protocol header a load balancer in front puts at the start of a connection, so that
// the server learns the visitor's address behind it: version 1 (one text line) and version 2
// (binary). Read from the TCP connection itself, before TLS and before any request head; the
// encoder gives what the server would send in turn to a local service that asks for it.

#include <boost/asio/ip/tcp.hpp>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "base/asio.h"
#include "base/error.h"

namespace vexlin::server {

// The longest version 1 header, its line end included.
inline constexpr std::size_t kMaxProxyV1Bytes = 107;

struct ProxyHeader {
  std::size_t length = 0;  // of the header at the start of the bytes; what follows is not its
  // The connection's real ends; none for a header that names none (version 1 UNKNOWN, the
  // version 2 LOCAL command, or a family other than TCP over IPv4 or IPv6): the connection's own
  // peer is the visitor then.
  std::optional<asio::ip::tcp::endpoint> source;
  std::optional<asio::ip::tcp::endpoint> destination;
};

// The header at the start of `bytes`: its length and addresses, nothing while the bytes are a
// correct beginning of one that has not come whole, or why they cannot be one.
Result<std::optional<ProxyHeader>> parseProxyHeader(std::string_view bytes);

// The header for a connection from `source` to `destination` (both IPv4 or both IPv6; an
// IPv4-mapped IPv6 address counts as IPv4).
std::string encodeProxyV1(const asio::ip::tcp::endpoint& source,
                          const asio::ip::tcp::endpoint& destination);
std::string encodeProxyV2(const asio::ip::tcp::endpoint& source,
                          const asio::ip::tcp::endpoint& destination);

struct ProxyRead {
  bool whole = false;  // a header came whole; else the connection ended or failed first
  bool bad = false;    // bytes came that cannot be a PROXY header
  // The visitor's endpoint the header gave; none when it named none (the peer is the visitor).
  std::optional<asio::ip::tcp::endpoint> source;
};

// Reads the header off the start of `socket`, exactly its bytes: what follows stays unread for
// the TLS handshake or the request head. The caller bounds it in time by closing the socket.
Task<ProxyRead> readProxyHeader(asio::ip::tcp::socket& socket);

}  // namespace vexlin::server
