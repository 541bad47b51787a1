#pragma once

// Who may reach the tunnel of a name, kept with the name's reservation: address ranges allowed
// and denied (http, tcp and udp), the users of HTTP basic auth with their password hashes (http),
// and whether a tcp tunnel's local service gets a PROXY protocol header first.
//
// The rule when a name has both lists: a denied address is refused, whatever the allow list
// says; a non-empty allow list admits only its ranges; an empty one admits every address that is
// not denied.

#include <boost/asio/ip/address.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "options.h"

namespace vexlin::server {

enum class ProxyVersion { off, v1, v2 };

// A user of basic auth: the name, and the hash crypt() compares a password with. The password
// itself is never known to the server until a visitor sends it, and never kept.
struct BasicAuthUser {
  std::string user;
  std::string hash;
  bool operator==(const BasicAuthUser&) const = default;
};

struct NamePolicy {
  std::vector<AddressRange> allow;
  std::vector<AddressRange> deny;
  std::vector<BasicAuthUser> basicAuth;
  ProxyVersion proxyProtocol = ProxyVersion::off;

  bool operator==(const NamePolicy& other) const;
  // Nothing is checked and nothing is added: the name's tunnel is open to all.
  bool empty() const;
  // Whether a visitor from `address` may reach the tunnel (an IPv4-mapped IPv6 address counts
  // as IPv4): not in a denied range, and in an allowed one when any are allowed.
  bool admits(const boost::asio::ip::address& address) const;
};

// The users of an htpasswd file: "user:HASH" a line, blank lines and lines starting with '#'
// skipped. HASH is one crypt() knows, in its "$id$..." form (yescrypt, bcrypt, SHA-512, ...). A
// line that is not one (a plain password among them) is refused with its number, the hash never
// quoted; so is a user named twice.
Result<std::vector<BasicAuthUser>> parseHtpasswd(std::string_view text);

// One entry, as a line of an htpasswd file without its line end; the error says what is wrong
// with it (without a line number).
Result<BasicAuthUser> parseBasicAuthUser(std::string_view line);

// "v1", "v2" or "off".
Result<ProxyVersion> parseProxyVersion(std::string_view text);
const char* proxyVersionName(ProxyVersion version);

// A range as the policy shows it: "10.0.0.0/8", "2001:db8::/32".
std::string rangeText(const AddressRange& range);

// The texts a store keeps for a policy, one a column: the ranges separated by spaces, the
// htpasswd lines separated by line feeds, and the version's name.
struct PolicyTexts {
  std::string allow;
  std::string deny;
  std::string basicAuth;
  std::string proxyProtocol = "off";
};
PolicyTexts policyTexts(const NamePolicy& policy);
// Back from the store; an error when something other than this server wrote them.
Result<NamePolicy> policyFromTexts(const PolicyTexts& texts);

}  // namespace vexlin::server
