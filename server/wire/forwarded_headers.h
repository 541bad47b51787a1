#pragma once

// What a local service learns of the visitor from every request head the server routes to it:
// X-Forwarded-For, X-Forwarded-Proto, X-Forwarded-Host and Forwarded (for=, proto=, host=). The
// visitor's own are replaced, unless it is a proxy the operator trusts: then the chain it sent
// is extended.

#include <boost/asio/ip/address.hpp>
#include <string>
#include <string_view>

namespace vexlin::server {

// One visitor connection's part of the headers, worked out once for all its requests.
struct Forwarding {
  std::string address;  // as X-Forwarded-For gives it: "192.0.2.7", "2001:db8::7"
  std::string node;     // as Forwarded's for= gives it: 192.0.2.7, "[2001:db8::7]"
  bool tls = false;     // the visitor came over the server's TLS listener
  bool trusted = false;
  // The visitor's Authorization is the server's (basic auth of the name's policy): it does not
  // go on.
  bool dropAuthorization = false;
};

// `visitor`: an IPv4-mapped IPv6 address is given as IPv4.
Forwarding forwardingFor(const boost::asio::ip::address& visitor, bool tls, bool trusted);

// Appends `head` (a whole request head that passed headFault, its blank line included) to `out`
// with the forwarding headers: each of the four the visitor sent dropped and the server's added
// before the blank line; with dropAuthorization, each Authorization line dropped too; for a
// trusted visitor, the last X-Forwarded-For and Forwarded lines
// extended (or added), X-Forwarded-Proto and X-Forwarded-Host added only when missing. Every
// other byte is left as it was. Header names are matched without regard to case.
void appendForwardedHead(std::string_view head, const Forwarding& forwarding, std::string& out);

}  // namespace vexlin::server
